#include "settings/storage/accessors/aggregating_accessor.h"

#include <algorithm>
#include <stdexcept>

#include "settings/storage/values/value_conversions.h"

namespace qel::settings_accessor {

aggregating_accessor::aggregating_accessor()
    : AccessorBase(kRead), link_(ReportLink<aggregating_accessor>::Make(this)) {}

// Mended: a child reports through a copy of its callback taken outside the child's lock, so
// clearing the children's callbacks did not stop a report that had taken its copy already, and
// that report ran in the freed chain. Reports reach the chain only through the link: the chain
// detaches its children (no new report starts), then closes the link, which waits for the
// reports in progress.
aggregating_accessor::~aggregating_accessor() {
  {
    std::shared_lock lock(children_lock_);
    for (const auto& child : children_) child->SetChangeCallback(nullptr);
  }
  link_->Close();
}

std::wstring aggregating_accessor::RecordKey(std::wstring_view section, std::wstring_view key) {
  std::wstring text(section);
  text += L'\\';
  text += key;
  return text;
}

void aggregating_accessor::AddAccessor(std::shared_ptr<AccessorBase> child) {
  // Position and append in one section: two children added at once never share a position.
  std::unique_lock lock(children_lock_);
  const std::size_t position = children_.size();
  child->SetChangeCallback([link = link_, position](ChangeType type, std::wstring_view section, std::wstring_view key,
                                                    const settings_lite::Value& value) {
    link->Report([&](aggregating_accessor& chain) { chain.OnChildChange(position, type, section, key, value); });
  });
  children_.push_back(std::move(child));
}

std::optional<settings_lite::Value> aggregating_accessor::Read(std::wstring_view section, std::wstring_view key) {
  used_ = true;
  std::optional<settings_lite::Value> value;
  std::size_t position = 0;
  {
    std::shared_lock lock(children_lock_);
    // Mended: a child that failed was skipped as if it had no value, so a store that could not
    // be read answered "not set" (or a later child's value in place of its own). Its failure is
    // the read's.
    for (; position < children_.size() && !value; ++position) value = children_[position]->Read(section, key);
  }
  if (!value) return value;
  if (watching()) {
    std::lock_guard lock(record_lock_);
    record_[RecordKey(section, key)] = {std::wstring(section), std::wstring(key), position - 1, value};
  }
  return value;
}

std::shared_ptr<AccessorBase> aggregating_accessor::OnlyChild() {
  std::shared_lock lock(children_lock_);
  if (children_.size() != 1) throw std::runtime_error("Operation not supported");
  return children_.front();
}

void aggregating_accessor::Write(std::wstring_view section, std::wstring_view key, const settings_lite::Value& value) {
  OnlyChild()->Write(section, key, value);
}

void aggregating_accessor::DeleteSection(std::wstring_view section) { OnlyChild()->DeleteSection(section); }

void aggregating_accessor::DeleteKey(std::wstring_view section, std::wstring_view key) {
  OnlyChild()->DeleteKey(section, key);
}

std::vector<std::wstring> aggregating_accessor::Enumerate(std::wstring_view section) {
  used_ = true;
  std::vector<std::wstring> names;
  std::shared_lock lock(children_lock_);
  for (const auto& child : children_)
    for (auto& name : child->Enumerate(section))
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  return names;
}

void aggregating_accessor::StopWatching() {
  AccessorBase::StopWatching();
  std::shared_lock lock(children_lock_);
  for (const auto& child : children_) child->StopWatching();
}

void aggregating_accessor::StopNotifying() {
  AccessorBase::StopNotifying();
  std::shared_lock lock(children_lock_);
  for (const auto& child : children_) child->StopNotifying();
}

void aggregating_accessor::SetChangeCallback(const ChangeCallback& callback) {
  ChangeCallback copy = callback;
  std::unique_lock lock(callback_lock_);
  callback_.swap(copy);
}

// Called with the callback lock held shared.
void aggregating_accessor::Report(ChangeType type, std::wstring_view section, std::wstring_view key,
                                  const settings_lite::Value& value) {
  callback_(type, section, key, value);
}

void aggregating_accessor::OnChildChange(std::size_t position, ChangeType type, std::wstring_view section,
                                         std::wstring_view key, const settings_lite::Value& value) {
  std::shared_lock callback_lock(callback_lock_);
  if (!callback_) return;
  {
    std::shared_lock lock(children_lock_);
    if (children_.size() == 1) {
      lock.unlock();
      Report(type, section, key, value);
      return;
    }
  }
  if (watching()) {
    std::unique_lock lock(record_lock_);
    const auto entry = record_.find(RecordKey(section, key));
    if (entry != record_.end()) {
      if (entry->second.position < position) return;  // hidden behind the child a reader sees
      if (type != ChangeType::removed) {
        entry->second.position = position;
        entry->second.value = value;
        Report(ChangeType::modified, section, key, value);
        return;
      }
      record_.erase(entry);
    }
  }
  const auto now = Read(section, key);
  if (now) {
    Report(ChangeType::modified, section, key, *now);
  } else {
    Report(ChangeType::removed, section, key, settings_lite::Value());
  }
}

void Refresh(aggregating_accessor& fresh, aggregating_accessor& old) {
  std::vector<aggregating_accessor::Answer> answers;
  {
    std::lock_guard lock(old.record_lock_);
    for (const auto& entry : old.record_) answers.push_back(entry.second);
  }
  for (const auto& answer : answers) {
    const auto now = fresh.Read(answer.section, answer.key);
    const bool changed =
        now.has_value() != answer.value.has_value() || (now && !settings_lite::equals(*answer.value, *now));
    if (!changed) continue;
    std::shared_lock lock(fresh.callback_lock_);
    if (!fresh.callback_) continue;
    if (now) {
      fresh.Report(ChangeType::modified, answer.section, answer.key, *now);
    } else {
      fresh.Report(ChangeType::removed, answer.section, answer.key, settings_lite::Value());
    }
  }
  if (old.used_) fresh.Enumerate(L"");
}

}  // namespace qel::settings_accessor
