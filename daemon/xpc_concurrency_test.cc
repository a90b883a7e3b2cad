// Eight clients at once against the real daemon in XPC mode: pipelined
// reads and writes whose ranges share blocks with other clients' ranges,
// each answered with the right bytes. In the ThreadSanitizer build the daemon
// is instrumented too, and a report in its output fails the test.
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/test_support.h"
#include "daemon/testing/xpc_client.h"

namespace orvod {
namespace {

using nlohmann::json;
using testing::Daemon;
using testing::ScratchDir;
using testing::XpcClient;

constexpr uint64_t kSize = 32 << 20;
// The first 4 MiB are filled once before the clients start; afterwards clients only read them.
constexpr uint64_t kShared = 4 << 20;  // written first, then only read
constexpr int kClients = 8;
constexpr int kSlots = 48;        // per client
// Slot k of client c starts at kShared + (k*8+c)*3000. Since 3000 is not a multiple of 4096,
// client 0's slot 0 (bytes 0 to 2999) and client 1's (3000 to 5999) share the first 4 KiB block of
// the area.
constexpr uint64_t kSlot = 3000;  // neighbouring slots of other clients share 4 KiB blocks
constexpr int kRounds = 3;
// Each client keeps at most this many requests unanswered.
constexpr size_t kDepth = 8;

// The same seed always rebuilds the same bytes, so the expected read data can be computed again
// instead of stored.
std::vector<uint8_t> pattern(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// 48 slots times 8 clients times 3000 bytes end about 1.1 MB past kShared, well inside kSize.
uint64_t slot_offset(int client, int k) { return kShared + (uint64_t(k) * kClients + client) * kSlot; }

enum class Kind { Image, Store };

class XpcConcurrency : public ::testing::TestWithParam<Kind> {};

// One client's work; the failures it saw, as text.
std::vector<std::string> run_client(const std::string& name, int id, const std::vector<uint8_t>& shared) {
  std::vector<std::string> failures;
  auto c = XpcClient::connect_when_ready(name);
  if (!c) return {c.error()};
  auto h = c->hello();
  if (!h || h->status != 0) return {"hello failed"};
  std::mt19937_64 rng(100 + id);

  // What each reply in flight must hold: a status, and for reads the bytes.
  struct Expect {
    int64_t status = 0;
    std::optional<std::vector<uint8_t>> data;
  };
  // Keyed by the id that send returns; each reply is matched to its request by that id.
  std::map<uint64_t, Expect> inflight;
  // Receives replies until at most `depth` remain. A receive error clears the map, so the loop
  // ends instead of waiting for replies that may never come.
  auto drain_to = [&](size_t depth) {
    while (inflight.size() > depth) {
      auto r = c->receive();
      if (!r) {
        failures.push_back("client " + std::to_string(id) + ": " + r.error());
        inflight.clear();
        return;
      }
      auto it = inflight.find(r->id);
      if (it == inflight.end()) {
        failures.push_back("reply to an unknown request");
        continue;
      }
      if (r->status != it->second.status)
        failures.push_back("status " + std::to_string(r->status) + " for request " + std::to_string(r->id));
      else if (it->second.data && (!r->data || *r->data != *it->second.data))
        failures.push_back("wrong bytes for request " + std::to_string(r->id));
      inflight.erase(it);
    }
  };
  auto issue = [&](json request, Expect e) {
    // Draining to kDepth-1 first leaves at most kDepth requests in flight after this send.
    drain_to(kDepth - 1);
    auto sent = c->send(std::move(request));
    if (!sent) {
      failures.push_back(sent.error());
      return;
    }
    inflight.emplace(*sent, std::move(e));
  };
  auto shared_read = [&] {
    // off stays below kShared-70000 and len is at most 70000, so every shared read ends inside the
    // shared area.
    const uint64_t off = rng() % (kShared - 70000);
    const uint64_t len = 1 + rng() % 70000;
    issue(c->read_request(off, len), {0, std::vector<uint8_t>(shared.begin() + off, shared.begin() + off + len)});
  };

  for (int round = 0; round < kRounds && failures.empty(); ++round) {
    for (int k = 0; k < kSlots; ++k) {
      // The seed differs per client, slot and round, so bytes left from an earlier round or
      // written by another client fail the later read.
      issue(c->write_request(slot_offset(id, k), pattern(kSlot, id * 100000 + k * 10 + round)), {});
      if (k % 4 == 0) shared_read();
    }
    drain_to(0);  // every write of the round answered before it is read back
    // Operation 3 is a flush, expected to answer status 0.
    issue(json{{"op", 3u}, {"instance", c->instance}}, {});
    for (int k = 0; k < kSlots; ++k) {
      issue(c->read_request(slot_offset(id, k), kSlot), {0, pattern(kSlot, id * 100000 + k * 10 + round)});
      if (k % 4 == 0) shared_read();
    }
    drain_to(0);
  }
  return failures;
}

TEST_P(XpcConcurrency, EightClientsGetTheirOwnBytesBack) {
  ScratchDir dir;
  std::vector<std::string> args;
  // The image is a file of kSize bytes; the store variant is made by a separate daemon run with
  // --create-store first.
  if (GetParam() == Kind::Image) {
    { std::ofstream(dir / "dev"); }
    std::filesystem::resize_file(dir / "dev", kSize);
  } else {
    Daemon create({"--create-store", (dir / "dev").string(), std::to_string(kSize)}, dir / "create.err");
    ASSERT_EQ(create.exit_code(), 0) << create.err();
    args.push_back("--store");
  }
  // The pid and the kind suffix keep service names of concurrent test runs apart.
  const std::string name = "orvod-xpc-conc-" + std::to_string(::getpid()) + (GetParam() == Kind::Image ? "-i" : "-s");
  args.push_back((dir / "dev").string());
  args.push_back("xpc:" + name);
  Daemon d(args, dir / "stderr");
  // Clients start only after the daemon prints its serving line.
  ASSERT_TRUE(d.wait_for_output("orvod serving block device")) << d.err();

  const auto shared = pattern(kShared, 42);
  {
    auto c = XpcClient::connect_when_ready(name);
    ASSERT_TRUE(c) << c.error();
    ASSERT_EQ(c->hello()->status, 0);
    // Written in 1 MiB pieces by one client, so the shared bytes are fixed before any concurrent
    // reader starts.
    for (uint64_t off = 0; off < kShared; off += 1 << 20) {
      auto w = c->write(off, std::vector<uint8_t>(shared.begin() + off, shared.begin() + off + (1 << 20)));
      ASSERT_TRUE(w && w->status == 0);
    }
  }

  std::vector<std::vector<std::string>> failures(kClients);
  {
    // Leaving this block joins every client thread before failures is inspected.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i)
      clients.emplace_back([&, i] { failures[i] = run_client(name, i, shared); });
  }
  for (int i = 0; i < kClients; ++i) {
    EXPECT_TRUE(failures[i].empty()) << "client " << i << ": " << failures[i].size() << " failures, first: "
                                     << failures[i].front();
  }
  // The daemon must still be running and must have printed no data-race report and no i/o error
  // line.
  EXPECT_FALSE(d.exited()) << d.err();
  EXPECT_EQ(d.err().find("ThreadSanitizer"), std::string::npos) << d.err();
  EXPECT_EQ(d.err().find("i/o error"), std::string::npos) << d.err();
}

INSTANTIATE_TEST_SUITE_P(Backends, XpcConcurrency, ::testing::Values(Kind::Image, Kind::Store),
                         [](const auto& info) { return info.param == Kind::Image ? "Image" : "Store"; });

}  // namespace
}  // namespace orvod
