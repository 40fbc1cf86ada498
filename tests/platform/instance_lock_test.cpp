// The per-user instance lock: one holder at a time, let go when its holder
// goes, taken in the background once free, and a file that cannot be made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/sys/instance_lock.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pelmora-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(InstanceLockTest, OneHolderAtATimeAndTheNextAfterItGoes) {
  const fs::path file = dir_ / "run" / "instance.lock";  // folder made on demand
  auto first = std::make_unique<sys::InstanceLock>(file);
  sys::InstanceLock second(file);
  EXPECT_TRUE(first->TryAcquire());
  EXPECT_TRUE(first->TryAcquire());  // holding it already
  EXPECT_FALSE(second.TryAcquire());
  EXPECT_FALSE(second.Unusable());
  first.reset();
  EXPECT_TRUE(second.TryAcquire());
  EXPECT_TRUE(second.Held());
}

TEST_F(InstanceLockTest, BackgroundWaitTakesTheLockOnceFree) {
  const fs::path file = dir_ / "instance.lock";
  auto predecessor = std::make_unique<sys::InstanceLock>(file);
  ASSERT_TRUE(predecessor->TryAcquire());
  sys::InstanceLock successor(file);
  successor.AcquireWhenFree();
  EXPECT_FALSE(successor.Held());
  predecessor.reset();
  EXPECT_TRUE(testing_support::WaitUntil([&] { return successor.Held(); }));
  sys::InstanceLock third(file);
  EXPECT_FALSE(third.TryAcquire());
}

TEST_F(InstanceLockTest, StoppingWhileWaitingAndAnUnusableFile) {
  const fs::path file = dir_ / "instance.lock";
  sys::InstanceLock holder(file);
  ASSERT_TRUE(holder.TryAcquire());
  {
    sys::InstanceLock waiting(file);
    waiting.AcquireWhenFree();
  }  // its destructor stops the wait and joins
  EXPECT_TRUE(holder.Held());

  fs::create_directories(dir_ / "ro");
  std::ofstream(dir_ / "ro" / "blocker") << "x";
  sys::InstanceLock unusable(dir_ / "ro" / "blocker" / "instance.lock");  // a file stands where a folder must be
  EXPECT_FALSE(unusable.TryAcquire());
  EXPECT_TRUE(unusable.Unusable());
}

}  // namespace
