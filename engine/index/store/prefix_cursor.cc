// KVReader::PrefixCursor for any store: a prefix cursor over PrefixIterator.
#include <memory>
#include <string>
#include <string_view>

#include "engine/index/store/kvstore.h"

namespace trovix::index::store {

namespace {

class IteratorPrefixCursor final : public KVPrefixCursor {
 public:
  IteratorPrefixCursor(std::unique_ptr<KVIterator> it, std::string_view prefix)
      : it_(std::move(it)), key_(prefix), prefix_size_(prefix.size()) {
    // Takes over the iterator's starting position, so the cursor can be read before any Seek or
    // Next.
    Publish();
  }
  ~IteratorPrefixCursor() override {
    // Skipped after Close, which nulls it_; the status is dropped because a destructor cannot
    // return it.
    if (it_ != nullptr) (void)it_->Close();
  }

  errors::Status Close() override {
    valid_ = false;
    suffix_ = value_ = std::string_view();
    if (it_ == nullptr) return errors::Status();
    errors::Status s = it_->Close();
    it_.reset();
    return s;
  }

  void Next() override {
    it_->Next();
    Publish();
  }

  void Seek(std::string_view suffix) override {
    if (it_ == nullptr) return;
    // Drops the suffix of an earlier Seek: with prefix "ab", seeking "x" and then "c" looks for
    // "abc", not "abxc".
    key_.resize(prefix_size_);
    key_.append(suffix);
    it_->Seek(key_);
    Publish();
  }

 private:
  void Publish() {
    const KVEntry e = it_->Current();
    valid_ = e.valid;
    // Key "abcd" under prefix "ab" gives "cd". An invalid entry bypasses substr, which throws when
    // the key is shorter than the prefix.
    suffix_ = e.valid ? e.key.substr(prefix_size_) : std::string_view();
    value_ = e.value;
  }

  std::unique_ptr<KVIterator> it_;  // null once closed
  std::string key_;                 // the prefix, then a sought suffix
  size_t prefix_size_;
};

}  // namespace

std::unique_ptr<KVPrefixCursor> KVReader::PrefixCursor(
    std::string_view prefix) const {
  return std::make_unique<IteratorPrefixCursor>(PrefixIterator(prefix), prefix);
}

}  // namespace trovix::index::store
