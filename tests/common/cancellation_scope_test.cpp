/*
 * Checks that cancelling a CancellationScope travels down to its children, not up or sideways.
 * child() makes a dependent scope, a copy is another handle to the same scope, and signal() gives
 * what a coroutine can wait on. The last test parks coroutines on such signals and shows that
 * cancelling the root wakes them.
 */
#include "common/cancellation_scope.hpp"

#include "io_threads.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vexa {
namespace {

TEST(CancellationScope, CancelReachesChildrenRecursively) {
  CancellationScope root;
  CancellationScope child = root.child();
  CancellationScope grandchild = child.child();
  CancellationScope sibling = root.child();
  EXPECT_FALSE(root.isCancelled());
  EXPECT_FALSE(grandchild.isCancelled());

  root.cancel();
  // The flag and the signal are checked together, because code may poll one or wait on the other.
  for (const CancellationScope* scope : {&root, &child, &grandchild, &sibling}) {
    EXPECT_TRUE(scope->isCancelled());
    EXPECT_TRUE(scope->signal().isClosed());
  }
}

TEST(CancellationScope, CancellingAChildLeavesParentAndSiblingsRunning) {
  CancellationScope root;
  CancellationScope child = root.child();
  CancellationScope grandchild = child.child();
  CancellationScope sibling = root.child();

  child.cancel();
  EXPECT_TRUE(child.isCancelled());
  EXPECT_TRUE(grandchild.isCancelled());
  EXPECT_FALSE(root.isCancelled());
  EXPECT_FALSE(sibling.isCancelled());

  // The parent still works as a parent.
  CancellationScope late = root.child();
  EXPECT_FALSE(late.isCancelled());
  root.cancel();
  EXPECT_TRUE(late.isCancelled());
  EXPECT_TRUE(sibling.isCancelled());
}

TEST(CancellationScope, ChildOfACancelledScopeStartsCancelled) {
  CancellationScope root;
  root.cancel();
  root.cancel();  // twice is harmless
  CancellationScope child = root.child();
  EXPECT_TRUE(child.isCancelled());
  EXPECT_TRUE(child.child().isCancelled());
}

TEST(CancellationScope, CopiesShareOneScopeAndDroppedChildrenDoNotMatter) {
  CancellationScope root;
  const CancellationScope copy = root;
  for (int i = 0; i < 100; ++i) (void)root.child();  // dropped at once
  CancellationScope kept = copy.child();
  // Cancelling through the copy must show in root and in the child made from the copy.
  copy.cancel();
  EXPECT_TRUE(root.isCancelled());
  EXPECT_TRUE(kept.isCancelled());
}

TEST(CancellationScope, CancellingTheRootWakesWaitersOnChildren) {
  asio::io_context io;
  CancellationScope root;
  // The second is a grandchild whose own parent scope nobody holds: the
  // cancel must still reach it.
  std::vector<CancellationScope> children{root.child(), root.child().child()};
  int parked = 0;
  int woken = 0;
  for (const auto& child : children) {
    // The signal is captured by value; co_spawn keeps the lambda alive as long as its coroutine,
    // so the captures remain valid.
    asio::co_spawn(io, [&parked, &woken, signal = child.signal()]() -> awaitable<void> {
      ++parked;
      auto [ec] = co_await signal.asyncWait(useTuple);
      EXPECT_FALSE(ec);
      ++woken;
    }, asio::detached);
  }
  // Without this the cancel could come before the coroutines reach their wait, and no wake-up
  // would be tested.
  ASSERT_TRUE(test::runUntil(io, [&] { return parked == 2; }));
  EXPECT_EQ(woken, 0);
  root.cancel();
  EXPECT_TRUE(test::runUntilIdle(io));
  EXPECT_EQ(woken, 2);
}

}  // namespace
}  // namespace vexa
