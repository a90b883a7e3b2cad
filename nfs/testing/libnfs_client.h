// Helpers for driving the server with libnfs, a real NFSv3 client: its
// command-line tools and a mounted library context.
#pragma once

#include <nfsc/libnfs.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quillport::testing {

struct CommandResult {
  int exit_status = -1;
  std::vector<uint8_t> out;  // standard output
};

// Runs a shell command line, capturing its standard output.
CommandResult run_command(const std::string& command_line);

// A libnfs context mounted on the export "/" of the server behind `url`
// (nfs://127.0.0.1/?nfsport=P&mountport=P&...).
class LibnfsMount {
 public:
  explicit LibnfsMount(const std::string& url);
  ~LibnfsMount();
  LibnfsMount(const LibnfsMount&) = delete;
  LibnfsMount& operator=(const LibnfsMount&) = delete;

  bool ok() const { return mounted_; }
  std::string error() const;
  nfs_context* get() const { return nfs_; }

 private:
  nfs_context* nfs_ = nullptr;
  nfs_url* url_ = nullptr;
  bool mounted_ = false;
};

// Sends one CREATE in GUARDED mode through the libnfs RPC layer of a mounted
// context and answers the reply's nfsstat3, or -1 when no reply came.
int libnfs_guarded_create(const LibnfsMount& mount, const std::vector<uint8_t>& dir_handle,
                          const std::string& name);

}  // namespace quillport::testing
