// Cancellation scope: a one-shot signal with children. Cancelling a scope
// closes its signal and cancels every child scope, recursively; a child made
// from a scope that is already cancelled starts cancelled. Copies share one
// scope; a child that nobody holds any more drops out of its parent. A child
// keeps its parent alive, so cancelling an ancestor still reaches every
// descendant that is held, even when the scopes between them are not.
#pragma once

#include "common/one_shot_signal.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace vexa {

class CancellationScope {
 public:
  CancellationScope() : node_(std::make_shared<Node>()) {}

  CancellationScope child() const;
  void cancel() const;
  bool isCancelled() const { return node_->signal.isClosed(); }
  const OneShotSignal& signal() const { return node_->signal; }

 private:
  struct Node {
    OneShotSignal signal;
    std::mutex mutex;
    bool cancelled = false;  // under mutex: decides whether a new child starts cancelled
    std::vector<std::weak_ptr<Node>> children;
    std::shared_ptr<Node> parent;  // set once, before the node is shared
  };
  static void cancelNode(const std::shared_ptr<Node>& node);

  std::shared_ptr<Node> node_;
};

}  // namespace vexa
