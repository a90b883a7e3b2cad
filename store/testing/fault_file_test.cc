/*
 * Tests the fault file system in a temporary directory, checking the real files on disk after each
 * crash. file_bytes reads a file without the double, so it shows exactly what crash() left behind.
 */
#include "store/testing/fault_file.h"
#include "util/testing/temp_dir.h"
#include "util/read_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace orvostore {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Op = FaultFileSystem::Op;

Bytes file_bytes(const fs::path& p) {
  const std::string text = orvolan::read_file(p.string());
  return Bytes(text.begin(), text.end());
}

class FaultFileTest : public ::testing::Test {
 protected:

  // Makes both the file's bytes and its directory entry durable, and returns the handle still open
  // so a test can write past the synced state.
  FileRef create_synced(const fs::path& p, const Bytes& data) {
    auto f = *ffs_.create(p);
    EXPECT_TRUE(f->write_at(0, data));
    EXPECT_TRUE(f->sync());
    EXPECT_TRUE(ffs_.sync_dir(p.parent_path()));
    return f;
  }

  FaultFileSystem ffs_;
  orvolan::testing::TempDir temp_{"fault_file_test"};
  fs::path dir_ = temp_.path();
};

TEST_F(FaultFileTest, InjectedFailuresDoNothing) {
  auto f = *ffs_.create(dir_ / "a");
  ffs_.inject(Op::Write, ENOSPC, 1, 2);  // the 2nd and 3rd writes fail
  EXPECT_TRUE(f->write_at(0, Bytes{1}));
  auto r = f->write_at(1, Bytes{2});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "i/o: No space left on device");
  EXPECT_FALSE(f->write_at(1, Bytes{3}));
  EXPECT_TRUE(f->write_at(1, Bytes{4}));
  // Writes 2 and 3 failed without writing, so offset 1 holds only the fourth write's byte.
  EXPECT_EQ(file_bytes(dir_ / "a"), (Bytes{1, 4}));
  // Failed calls count too: all four writes.
  EXPECT_EQ(ffs_.calls(Op::Write), 4u);
  EXPECT_TRUE(f->sync());

  ffs_.inject_any(EIO, 2);  // everything after two more calls, for ever
  EXPECT_TRUE(ffs_.list(dir_));
  EXPECT_TRUE(f->length());
  // list and length used the two skipped calls, so this sync is the first to fail.
  EXPECT_FALSE(f->sync());
  EXPECT_FALSE(ffs_.create(dir_ / "b"));
  EXPECT_FALSE(fs::exists(dir_ / "b"));
  EXPECT_FALSE(ffs_.remove(dir_ / "a"));
  EXPECT_TRUE(fs::exists(dir_ / "a"));
  ffs_.clear_faults();
  EXPECT_TRUE(ffs_.create(dir_ / "b"));
  // The first sync and the failed one.
  EXPECT_EQ(ffs_.calls(Op::Sync), 2u);
  ffs_.reset_calls();
  EXPECT_EQ(ffs_.calls(Op::Create), 0u);
}

TEST_F(FaultFileTest, CrashKeepsWhatSyncsCovered) {
  auto f = create_synced(dir_ / "a", {1, 2, 3});
  ASSERT_TRUE(f->write_at(3, Bytes{4, 5}));  // never synced
  // The unsynced append and the cut both leave the node dirty; crash() writes back the three bytes
  // the sync saw.
  ASSERT_TRUE(f->set_length(1));
  auto g = create_synced(dir_ / "b", {9});
  ASSERT_TRUE(g->write_at(1, Bytes{8}));
  ASSERT_TRUE(g->barrier());  // a barrier counts by default
  ASSERT_TRUE(ffs_.crash());
  EXPECT_EQ(file_bytes(dir_ / "a"), (Bytes{1, 2, 3}));
  EXPECT_EQ(file_bytes(dir_ / "b"), (Bytes{9, 8}));
  // Handles from before the crash are dead.
  EXPECT_EQ(f->write_at(0, Bytes{7}).error().message(), "i/o: Input/output error");
  // The dead handle's write never reached the file.
  EXPECT_EQ(file_bytes(dir_ / "a"), (Bytes{1, 2, 3}));

  ffs_.set_barrier_durable(false);
  // Opened after the crash, so its generation is current; b keeps its node across the crash.
  auto h = *ffs_.open(dir_ / "b");
  ASSERT_TRUE(h->write_at(2, Bytes{7}));
  ASSERT_TRUE(h->barrier());
  ASSERT_TRUE(ffs_.crash());
  // The non-durable barrier left the node dirty, so the 7 is dropped.
  EXPECT_EQ(file_bytes(dir_ / "b"), (Bytes{9, 8}));
}

TEST_F(FaultFileTest, CrashUndoesNamespaceChangesNoDirectorySyncCovered) {
  create_synced(dir_ / "kept", {1});
  create_synced(dir_ / "removed", {2});
  create_synced(dir_ / "moved", {3});
  auto e = *ffs_.create(dir_ / "empty");  // entry synced, data never
  ASSERT_TRUE(e->write_at(0, Bytes{5}));
  ASSERT_TRUE(ffs_.sync_dir(dir_));
  auto f = *ffs_.create(dir_ / "new");  // entry never synced, though its data is
  ASSERT_TRUE(f->write_at(0, Bytes{4}));
  ASSERT_TRUE(f->sync());
  ASSERT_TRUE(ffs_.remove(dir_ / "removed"));
  ASSERT_TRUE(ffs_.rename(dir_ / "moved", dir_ / "kept"));  // replaces kept
  ASSERT_TRUE(ffs_.create_dirs(dir_ / "d1" / "d2"));
  // Undone newest first: d2, d1, the rename (moved comes back, kept is rewritten from its replaced
  // node), the removal and the create of new; then empty is cut back to its empty durable
  // contents.
  ASSERT_TRUE(ffs_.crash());
  EXPECT_EQ(file_bytes(dir_ / "kept"), (Bytes{1}));
  EXPECT_EQ(file_bytes(dir_ / "removed"), (Bytes{2}));
  EXPECT_EQ(file_bytes(dir_ / "moved"), (Bytes{3}));
  EXPECT_FALSE(fs::exists(dir_ / "new"));
  EXPECT_TRUE(fs::exists(dir_ / "empty"));
  EXPECT_EQ(fs::file_size(dir_ / "empty"), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "d1"));
}

TEST_F(FaultFileTest, DirectoryRenameNeedsBothDirectoriesSynced) {
  // The staging pattern: fill a directory, sync it, rename it into place.
  ASSERT_TRUE(ffs_.create_dirs(dir_ / "p" / "staging"));
  ASSERT_TRUE(ffs_.create_dirs(dir_ / "q" / "store"));  // an empty directory is replaced
  // These syncs cover both create_dirs calls, so only the later rename can be undone.
  ASSERT_TRUE(ffs_.sync_dir(dir_ / "p"));
  ASSERT_TRUE(ffs_.sync_dir(dir_ / "q"));
  ASSERT_TRUE(ffs_.sync_dir(dir_));
  create_synced(dir_ / "p" / "staging" / "f", {6});
  ASSERT_TRUE(ffs_.rename(dir_ / "p" / "staging", dir_ / "q" / "store"));
  ASSERT_TRUE(ffs_.sync_dir(dir_ / "q"));
  // The rename still waits on p, so crash() moves store back to staging and recreates q/store
  // empty.
  ASSERT_TRUE(ffs_.crash());  // p was not synced
  EXPECT_EQ(file_bytes(dir_ / "p" / "staging" / "f"), (Bytes{6}));
  EXPECT_TRUE(fs::is_directory(dir_ / "q" / "store"));
  EXPECT_TRUE(fs::is_empty(dir_ / "q" / "store"));

  ASSERT_TRUE(ffs_.rename(dir_ / "p" / "staging", dir_ / "q" / "store"));
  ASSERT_TRUE(ffs_.sync_dir(dir_ / "p"));
  ASSERT_TRUE(ffs_.sync_dir(dir_ / "q"));
  auto f = *ffs_.open(dir_ / "q" / "store" / "f");
  ASSERT_TRUE(f->write_at(1, Bytes{7}));  // the moved file is still tracked
  ASSERT_TRUE(ffs_.crash());
  // The node moved with the rename and keeps its durable {6}; the unsynced byte is dropped.
  EXPECT_EQ(file_bytes(dir_ / "q" / "store" / "f"), (Bytes{6}));
  EXPECT_FALSE(fs::exists(dir_ / "p" / "staging"));
}

TEST_F(FaultFileTest, FilesItNeverSawCountAsSynced) {
  { std::ofstream(dir_ / "old", std::ios::binary) << "abc"; }
  auto f = *ffs_.open(dir_ / "old");
  ASSERT_TRUE(f->write_at(3, Bytes{'d'}));
  ASSERT_TRUE(ffs_.crash());
  // The first open recorded abc as durable.
  EXPECT_EQ(file_bytes(dir_ / "old"), (Bytes{'a', 'b', 'c'}));
}

}  // namespace
}  // namespace orvostore
