// orvod-xpc: talks to orvod's XPC block service by hand.
//
//   orvod-xpc NAME hello                 instance number and device size
//   orvod-xpc NAME read OFFSET LENGTH    the bytes on standard output
//   orvod-xpc NAME write OFFSET FILE     the file's bytes at OFFSET ("-": standard input)
//   orvod-xpc NAME flush                 makes the writes durable
//
// Every command but hello says hello first. Prints the status of the last
// request on standard error; exits 0 when it is 0.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "daemon/testing/xpc_client.h"

namespace {

int usage() {
  std::fputs("usage: orvod-xpc NAME hello | read OFFSET LENGTH | write OFFSET FILE | flush\n", stderr);
  return 2;
}

bool number(const char* text, uint64_t& out) {
  try {
    size_t used = 0;
    out = std::stoull(text, &used, 0);
    return used == std::string(text).size() && text[0] != '-';
  } catch (...) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string cmd = argv[2];
  uint64_t offset = 0, length = 0;
  if ((cmd == "read" && (argc != 5 || !number(argv[3], offset) || !number(argv[4], length))) ||
      (cmd == "write" && (argc != 5 || !number(argv[3], offset))) ||
      ((cmd == "hello" || cmd == "flush") && argc != 3) ||
      (cmd != "read" && cmd != "write" && cmd != "hello" && cmd != "flush"))
    return usage();

  auto client = orvod::testing::XpcClient::connect(argv[1]);
  if (!client) {
    std::fprintf(stderr, "orvod-xpc: %s\n", client.error().c_str());
    return 1;
  }
  auto reply = client->hello();
  if (reply && cmd == "hello" && reply->status == 0) {
    std::printf("instance %llu\nsize %llu\n", static_cast<unsigned long long>(client->instance),
                static_cast<unsigned long long>(client->device_size));
  }
  if (reply && cmd == "read") reply = client->read(offset, length);
  if (reply && cmd == "flush") reply = client->flush();
  if (reply && cmd == "write") {
    std::vector<uint8_t> data;
    if (std::string(argv[4]) == "-") {
      data.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
      std::ifstream in(argv[4], std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "orvod-xpc: cannot open %s\n", argv[4]);
        return 1;
      }
      data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    reply = client->write(offset, std::move(data));
  }
  if (!reply) {
    std::fprintf(stderr, "orvod-xpc: %s\n", reply.error().c_str());
    return 1;
  }
  if (cmd == "read" && reply->status == 0 && reply->data)
    std::fwrite(reply->data->data(), 1, reply->data->size(), stdout);
  std::fprintf(stderr, "status %lld\n", static_cast<long long>(reply->status));
  return reply->status == 0 ? 0 : 1;
}
