// The name tree of the process storage: a height-balanced binary search tree ordered by the
// names compared byte by byte as unsigned characters (strcmp), a null name counting as empty.
#include <algorithm>
#include <cstring>
#include <typeinfo>
#include <utility>

#include "storage/process_storage.h"

namespace qel::process_storage {
namespace {

int compare_names(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : ""); }

std::size_t height(const node* n) { return n != nullptr ? n->height : 0; }

void update_height(node* n) { n->height = 1 + std::max(height(n->left), height(n->right)); }

long balance(const node* n) { return static_cast<long>(height(n->left)) - static_cast<long>(height(n->right)); }

// Puts `replacement` where `old` hung from its parent (or the root).
void replace_child(block& storage, node* old, node* replacement) {
  replacement->parent = old->parent;
  if (old->parent == nullptr) {
    storage.root = replacement;
  } else if (old->parent->left == old) {
    old->parent->left = replacement;
  } else {
    old->parent->right = replacement;
  }
}

// Lifts the child on the `lift` side above `top`; rotate(top, &node::right, &node::left) is a
// left rotation, the mirrored arguments a right one.
node* rotate(block& storage, node* top, node* node::*lift, node* node::*other) {
  node* pivot = top->*lift;
  replace_child(storage, top, pivot);
  top->*lift = pivot->*other;
  if (top->*lift != nullptr) (top->*lift)->parent = top;
  pivot->*other = top;
  top->parent = pivot;
  update_height(top);
  update_height(pivot);
  return pivot;
}

node* rotate_left(block& storage, node* top) { return rotate(storage, top, &node::right, &node::left); }
node* rotate_right(block& storage, node* top) { return rotate(storage, top, &node::left, &node::right); }

// Walks from the new node's parent to the root, rotating where the heights differ by two.
void rebalance_upwards(block& storage, node* n) {
  for (; n != nullptr; n = n->parent) {
    update_height(n);
    if (balance(n) > 1) {
      if (balance(n->left) < 0) rotate_left(storage, n->left);
      n = rotate_right(storage, n);
    } else if (balance(n) < -1) {
      if (balance(n->right) > 0) rotate_right(storage, n->right);
      n = rotate_left(storage, n);
    }
  }
}

node* new_node(block& storage, const char* name, node* parent, const entry& value) {
  heap_buffer copied(name ? name : "");
  auto* created = static_cast<node*>(allocate(storage.heap, sizeof(node)));
  const std::size_t length = copied.length();
  *created = node{parent, nullptr, nullptr, 1, text{storage.heap, copied.release(), length}, value};
  return created;
}

void free_subtree(node* n) {
  if (n == nullptr) return;
  free_subtree(n->left);
  free_subtree(n->right);
  deallocate(n->name.heap, n->name.chars);
  deallocate(n->value.heap, n->value.value);
  deallocate(n->value.heap, n->value.type);
  deallocate(n->name.heap, n);
}

}  // namespace

entry& find(const char* name, const char* type) {
  block& storage = get_storage_block();
  node* n = storage.root;
  while (n != nullptr) {
    const int order = compare_names(name, n->name.chars);
    if (order == 0) break;
    n = order < 0 ? n->left : n->right;
  }
  if (n == nullptr) return storage.empty;
  if (n->value.type != nullptr && compare_names(n->value.type, type) != 0) throw std::bad_cast();
  return n->value;
}

entry insert(const char* name, entry value) { return detail::map_insert(get_storage_block(), name, value); }

namespace detail {

void free_tree(block& storage) {
  free_subtree(storage.root);
  storage.root = nullptr;
  storage.count = 0;
}

entry map_insert(block& storage, const char* name, entry value) {
  node* parent = nullptr;
  node** link = &storage.root;
  while (*link != nullptr) {
    node* n = *link;
    const int order = compare_names(name, n->name.chars);
    if (order == 0) {
      entry previous = n->value;
      n->value.value = value.value;
      n->value.heap = value.heap;
      std::swap(n->value.type, value.type);
      std::swap(n->value.type_length, value.type_length);
      previous.type = value.type;
      previous.type_length = value.type_length;
      return previous;
    }
    parent = n;
    link = order < 0 ? &n->left : &n->right;
  }
  *link = new_node(storage, name, parent, value);
  ++storage.count;
  rebalance_upwards(storage, parent);
  return entry{nullptr, storage.heap, nullptr, 0};
}

}  // namespace detail
}  // namespace qel::process_storage
