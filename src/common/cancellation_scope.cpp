/*
 * Links scopes into a tree and carries a cancellation down it. Registering a child and setting the
 * cancelled flag use the same mutex, so a new child is either in the list that cancelNode takes or
 * starts cancelled.
 */
#include "common/cancellation_scope.hpp"

#include <algorithm>

namespace vexa {

CancellationScope CancellationScope::child() const {
  CancellationScope child;
  child.node_->parent = node_;
  bool startCancelled = false;
  {
    std::lock_guard lock(node_->mutex);
    auto& children = node_->children;
    children.erase(std::remove_if(children.begin(), children.end(),
                                  [](const std::weak_ptr<Node>& c) { return c.expired(); }),
                   children.end());
    if (node_->cancelled) {
      startCancelled = true;
    } else {
      children.push_back(child.node_);
    }
  }
  if (startCancelled) child.cancel();
  return child;
}

void CancellationScope::cancel() const { cancelNode(node_); }

void CancellationScope::cancelNode(const std::shared_ptr<Node>& node) {
  std::vector<std::weak_ptr<Node>> children;
  {
    std::lock_guard lock(node->mutex);
    // A repeated or concurrent cancel stops here, so one call alone closes the signal.
    if (node->cancelled) return;
    node->cancelled = true;
    children.swap(node->children);
  }
  // Runs after the lock is released, so the recursion never holds two node mutexes at once.
  node->signal.close();
  for (auto& weak : children) {
    if (auto child = weak.lock()) cancelNode(child);
  }
}

}  // namespace vexa
