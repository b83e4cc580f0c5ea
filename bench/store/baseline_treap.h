// The baseline the store's B+tree is measured against: a persistent treap
// that copies the whole path from the root to the changed item on every
// insertion or deletion (nodes are immutable and reference counted, items
// are shared between a node and its copies). Insertion takes a fresh
// pseudo-random priority from one process-wide generator.
//
// Satisfies the map requirements of engine/index/store/layered/store_impl.h.
// Benchmark use only: the priority generator is not locked, so changes must
// come from one thread at a time across all maps (the store's mutex gives
// that within one store).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trovix::bench {

class BaselineTreap {
  struct Item {
    std::string key, value;
  };
  struct Node {
    std::atomic<uint32_t> refs{1};
    uint64_t priority;
    std::shared_ptr<const Item> item;
    Node* left;   // owned reference
    Node* right;  // owned reference
  };

  static Node* Ref(Node* n) {
    if (n != nullptr) n->refs.fetch_add(1, std::memory_order_relaxed);
    return n;
  }
  static void Unref(Node* n) {
    while (n != nullptr &&
           n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      Unref(n->left);
      Node* right = n->right;
      delete n;
      n = right;
    }
  }
  // Takes ownership of `left` and `right`.
  static Node* Make(std::shared_ptr<const Item> item, uint64_t priority,
                    Node* left, Node* right) {
    return new Node{{1}, priority, std::move(item), left, right};
  }
  static uint64_t NextPriority() {
    static std::mt19937_64 generator;  // unseeded, process-wide
    return generator() >> 1;
  }

  // Splits `t` into keys below and above `key`, dropping an equal key.
  static std::pair<Node*, Node*> Split(const Node* t, std::string_view key) {
    if (t == nullptr) return {nullptr, nullptr};
    if (t->item->key < key) {
      auto [l, r] = Split(t->right, key);
      return {Make(t->item, t->priority, Ref(t->left), l), r};
    }
    if (key < t->item->key) {
      auto [l, r] = Split(t->left, key);
      return {l, Make(t->item, t->priority, r, Ref(t->right))};
    }
    return {Ref(t->left), Ref(t->right)};
  }
  static Node* Insert(const Node* t, std::shared_ptr<const Item>& item,
                      uint64_t priority) {
    if (t == nullptr) return Make(item, priority, nullptr, nullptr);
    const std::string& key = item->key;
    if (key == t->item->key) {
      return Make(item, t->priority, Ref(t->left), Ref(t->right));
    }
    if (priority > t->priority) {
      auto [l, r] = Split(t, key);
      return Make(item, priority, l, r);
    }
    if (key < t->item->key) {
      return Make(t->item, t->priority, Insert(t->left, item, priority),
                  Ref(t->right));
    }
    return Make(t->item, t->priority, Ref(t->left),
                Insert(t->right, item, priority));
  }
  // Joins `a` and `b` (every key of a below every key of b).
  static Node* Join(const Node* a, const Node* b) {
    if (a == nullptr) return Ref(const_cast<Node*>(b));
    if (b == nullptr) return Ref(const_cast<Node*>(a));
    if (a->priority > b->priority) {
      return Make(a->item, a->priority, Ref(a->left), Join(a->right, b));
    }
    return Make(b->item, b->priority, Join(a, b->left), Ref(b->right));
  }
  static Node* Remove(const Node* t, std::string_view key) {
    if (key == t->item->key) return Join(t->left, t->right);
    if (key < t->item->key) {
      return Make(t->item, t->priority, Remove(t->left, key), Ref(t->right));
    }
    return Make(t->item, t->priority, Ref(t->left), Remove(t->right, key));
  }

 public:
  BaselineTreap() = default;
  BaselineTreap(const BaselineTreap& o) : root_(Ref(o.root_)) {}
  BaselineTreap& operator=(const BaselineTreap& o) {
    Node* r = Ref(o.root_);
    Unref(root_);
    root_ = r;
    return *this;
  }
  BaselineTreap(BaselineTreap&& o) noexcept : root_(o.root_) {
    o.root_ = nullptr;
  }
  BaselineTreap& operator=(BaselineTreap&& o) noexcept {
    std::swap(root_, o.root_);
    return *this;
  }
  ~BaselineTreap() { Unref(root_); }

  std::optional<std::string_view> Lookup(std::string_view key) const {
    for (const Node* t = root_; t != nullptr;) {
      if (key < t->item->key) {
        t = t->left;
      } else if (t->item->key < key) {
        t = t->right;
      } else {
        return std::string_view(t->item->value);
      }
    }
    return std::nullopt;
  }

  void Upsert(std::string_view key, std::string_view value) {
    auto item = std::make_shared<const Item>(
        Item{std::string(key), std::string(value)});
    Node* r = Insert(root_, item, NextPriority());
    Unref(root_);
    root_ = r;
  }

  void Erase(std::string_view key) {
    if (!Lookup(key)) return;
    Node* r = Remove(root_, key);
    Unref(root_);
    root_ = r;
  }

  class Cursor;

 private:
  Node* root_ = nullptr;
};

class BaselineTreap::Cursor {
 public:
  explicit Cursor(BaselineTreap version) : version_(std::move(version)) {}
  void Seek(std::string_view key) {
    stack_.clear();
    for (const Node* t = version_.root_; t != nullptr;) {
      if (key <= t->item->key) {
        stack_.push_back(t);
        t = t->left;
      } else {
        t = t->right;
      }
    }
  }
  void Next() {
    const Node* n = stack_.back();
    stack_.pop_back();
    for (const Node* t = n->right; t != nullptr; t = t->left)
      stack_.push_back(t);
  }
  bool Valid() const { return !stack_.empty(); }
  std::string_view key() const { return stack_.back()->item->key; }
  std::string_view value() const { return stack_.back()->item->value; }
  // No leaves: every step is checked on its own.
  int RemainingInLeaf() const { return 0; }
  std::string_view LeafLastKey() const { return key(); }
  void Release() {
    stack_.clear();
    version_ = BaselineTreap();
  }

 private:
  BaselineTreap version_;
  std::vector<const Node*> stack_;
};

}  // namespace trovix::bench
