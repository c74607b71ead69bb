// The serving side of the dispatcher: the read cache's life by integration mode, the six request
// handlers, changes applied to the cache and the values of changes read again.
#include <filesystem>
#include <shared_mutex>
#include <utility>

#include "event_routing/client.h"
#include "root/format.h"
#include "settings/dispatcher/property_dispatcher.h"
#include "settings/module/settings_module.h"
#include "settings/store_server/store_access.h"

namespace qel::settings {
namespace {

using settings_lite::Value;

// The error's code becomes the peer's status, so a failure crosses to the requester as a number in
// the reply and not as an exception.
std::uint32_t reply_status_of(const exceptions::error& failure) { return static_cast<std::uint32_t>(failure.code()); }

// The typed read that matches the kind of `given`, and the value of the same kind it yields.
template <typename Read>
std::optional<Value> read_like(const Value& given, Read&& read) {
  // The value held in the given variant picks the branch. Its content matters in the narrow text
  // branch alone; elsewhere it serves as a type tag.
  return std::visit(
      [&](const auto& held) -> std::optional<Value> {
        using held_type = std::decay_t<decltype(held)>;
        // An empty value names no kind to read, so the result is empty without a read.
        if constexpr (std::is_same_v<held_type, std::monostate>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<held_type, bool>) {
          // Read as a number, where nonzero means true: a stored 7 yields true.
          std::int32_t number = 0;
          if (read(number) != 0) return std::nullopt;
          return Value(number != 0);
        } else if constexpr (std::is_same_v<held_type, std::uint32_t>) {
          // Read as signed and cast, which keeps the bits: a stored -1 yields 4294967295.
          std::int32_t number = 0;
          if (read(number) != 0) return std::nullopt;
          return Value(static_cast<std::uint32_t>(number));
        } else if constexpr (std::is_same_v<held_type, std::uint64_t>) {
          std::int64_t number = 0;
          if (read(number) != 0) return std::nullopt;
          return Value(static_cast<std::uint64_t>(number));
        } else if constexpr (std::is_same_v<held_type, std::string>) {
          // The given text is the read's default: a property found nowhere keeps it.
          std::wstring text = root::to_wide(held);
          const std::uint32_t status = read(text);
          // not_found passes because text still holds the given default: "given" at a missing path
          // comes back as "given". Other failures give nothing. The result is wide text although
          // the given one was narrow.
          if (status != 0 && status != result_code::not_found) return std::nullopt;
          return Value(std::move(text));
        } else {
          // The remaining kinds are read as themselves and need status 0, so a missing property,
          // even a wide text, yields nothing here.
          held_type value{};
          if (read(value) != 0) return std::nullopt;
          return Value(std::move(value));
        }
      },
      given.variant());
}

}  // namespace

// The registered handlers capture this, so they must be released before the members go.
PropertyDispatcher::~PropertyDispatcher() { Shutdown(); }

// ---- The read cache ----

void PropertyDispatcher::EnsureCache() {
  // Exclusive, because the pointer itself may change. A cache already there stays with its
  // entries, so applying the same mode twice loses nothing.
  std::unique_lock guard(cache_lock_);
  if (cache_ == nullptr) cache_ = std::make_unique<PropertyCache>();
}

void PropertyDispatcher::DropCache() {
  // Declared outside the locked block so that the cache is destroyed after the lock is released,
  // and its teardown holds up no reader.
  std::unique_ptr<PropertyCache> dropped;
  {
    std::unique_lock guard(cache_lock_);
    dropped = std::move(cache_);
  }
}

void PropertyDispatcher::ClearCache() {
  // The shared lock keeps the cache from being dropped meanwhile; it does not keep out other
  // holders of the shared lock, who may be using the cache during the clear.
  std::shared_lock guard(cache_lock_);
  if (cache_ != nullptr) cache_->Clear();
}

void PropertyDispatcher::WithReadCache(const std::function<void(PropertyCache*)>& use) {
  // The pointer is null when the mode keeps no cache, and is good just until use returns. Since
  // use runs under this lock, it must not call EnsureCache or DropCache, which take the same lock
  // exclusively.
  std::shared_lock guard(cache_lock_);
  use(cache_.get());
}

// Returns the entry to announce, or nothing if there is no news: with 1 cached, a change to 2
// yields an entry, and the same change again yields none. An entry marked reread still needs
// ReReadValue, after this lock is released.
std::optional<ChangeEntry> PropertyDispatcher::ApplyChange(const PropertyChange& change) {
  std::shared_lock guard(cache_lock_);
  return PropertyCache::Update(change, cache_.get());
}

void PropertyDispatcher::ReReadValue(ChangeEntry& entry) {
  if (!entry.reread) return;
  // Cleared before the read, so a failed read is not tried again.
  entry.reread = false;
  if (!entry.value) return;
  try {
    entry.value = read_like(*entry.value, [&](auto& out) { return Read(entry.path, out); });
  } catch (const exceptions::error&) {
    // A raised error ends like a failed read: the entry stays without a value instead of carrying
    // the old one.
    entry.value.reset();
  }
}

// ---- Integration mode ----

void PropertyDispatcher::ApplyIntegrationMode(Mode mode) {
  // Held over both steps, so two mode changes cannot interleave. The cache comes before the
  // handlers, so the first request served already finds it.
  std::lock_guard guard(mode_lock_);
  if (integration_mode::KeepsReadCache(mode)) {
    EnsureCache();
  } else {
    DropCache();
  }
  if (integration_mode::ServesPeers(mode)) {
    // Without this check, a second serving mode would register each request twice.
    if (handlers_.empty()) RegisterHandlers();
  } else {
    handlers_.clear();  // each cookie released outside the list's lock
  }
}

void PropertyDispatcher::Shutdown() {
  {
    // Handlers go before the cache. Both steps do nothing when repeated, so the destructor may
    // follow an explicit call.
    std::lock_guard guard(mode_lock_);
    handlers_.clear();
  }
  DropCache();
}

// Declines input of another type; makes the reply of the expected type, or raises
// data_type_not_registered when its type is not registered.
template <typename In, typename Out, void (PropertyDispatcher::*Operation)(const In&, Out&)>
void PropertyDispatcher::RegisterHandler(const char* request, std::uint32_t line) {
  RegisterRequestData<In>();
  RegisterRequestData<Out>();
  auto handler = [this](const std::string& path, const serialization::const_holder_ptr& input,
                        serialization::holder_ptr& output, serialization::holder_ptr&,
                        const event_routing::routing_parameters& parameters) {
    const In* in = serialization::data_cast<In>(input);
    // False means not processed: the requester gets an error from the routing, not a reply with a
    // status.
    if (in == nullptr) return false;
    serialization::holder_ptr made;
    Out* out = serialization::make_data<Out>(made);
    if (out == nullptr)
      throw event_routing::data_type_not_registered("Request", path, parameters, Out::serialization_type_text);
    // Handed over before the operation runs, which then fills the same object through out.
    output = made;
    (this->*Operation)(*in, *out);
    return true;
  };
  // The caller passes its own __LINE__, so the description points to the registration and not to
  // this template.
  const std::string description = root::format("{}:{}", std::filesystem::path(__FILE__).filename().string(), line);
  handlers_.add(event_routing::RegisterRequestHandler(request, 0, handler, description));
}

void PropertyDispatcher::RegisterHandlers() {
  using D = PropertyDispatcher;
  // The five reads below share one input type; the request name alone selects the kind of value
  // returned.
  RegisterHandler<EnumeratePropertiesInput, EnumeratePropertiesOutput, &D::OnEnumerateProperties>(
      kEnumeratePropertiesRequest, __LINE__);
  RegisterHandler<GetPropertyOrDefaultInput, GetPropertyOrDefaultBlobOutput, &D::OnGetPropertyOrDefaultBlob>(
      kGetPropertyOrDefaultBlobRequest, __LINE__);
  RegisterHandler<GetPropertyOrDefaultInput, GetPropertyOrDefaultInt32Output, &D::OnGetPropertyOrDefaultInt32>(
      kGetPropertyOrDefaultInt32Request, __LINE__);
  RegisterHandler<GetPropertyOrDefaultInput, GetPropertyOrDefaultInt64Output, &D::OnGetPropertyOrDefaultInt64>(
      kGetPropertyOrDefaultInt64Request, __LINE__);
  RegisterHandler<GetPropertyOrDefaultInput, GetPropertyOrDefaultStringOutput, &D::OnGetPropertyOrDefaultString>(
      kGetPropertyOrDefaultStringRequest, __LINE__);
  RegisterHandler<GetPropertyOrDefaultInput, GetPropertyOrDefaultStringVectorOutput,
                  &D::OnGetPropertyOrDefaultStringVector>(kGetPropertyOrDefaultStringVectorRequest, __LINE__);
}

// ---- Handler operations ----

// Peers' paths are outside input: checked before any store is used, so that a requester cannot
// name a file outside the store folders.
template <typename Reply>
void PropertyDispatcher::AnswerRead(const std::wstring& path_text, Reply& reply) {
  try {
    const PropertyPath path = ParseOutsidePath(path_text);
    // The reply's value type selects the typed read. Reading into a local leaves the reply's value
    // untouched if the read raises; a failure returned as a status still moves the value, so a
    // missing text answers "" with status 3.
    decltype(reply.value) value{};
    reply.status = ReadForPeer(path, value);
    reply.value = std::move(value);
  } catch (const exceptions::error& failure) {
    reply.status = reply_status_of(failure);
  }
}

void PropertyDispatcher::OnGetPropertyOrDefaultBlob(const GetPropertyOrDefaultInput& input,
                                                    GetPropertyOrDefaultBlobOutput& reply) {
  AnswerRead(input.path, reply);
}

void PropertyDispatcher::OnGetPropertyOrDefaultInt32(const GetPropertyOrDefaultInput& input,
                                                     GetPropertyOrDefaultInt32Output& reply) {
  AnswerRead(input.path, reply);
}

void PropertyDispatcher::OnGetPropertyOrDefaultInt64(const GetPropertyOrDefaultInput& input,
                                                     GetPropertyOrDefaultInt64Output& reply) {
  AnswerRead(input.path, reply);
}

void PropertyDispatcher::OnGetPropertyOrDefaultString(const GetPropertyOrDefaultInput& input,
                                                      GetPropertyOrDefaultStringOutput& reply) {
  AnswerRead(input.path, reply);
}

void PropertyDispatcher::OnGetPropertyOrDefaultStringVector(const GetPropertyOrDefaultInput& input,
                                                            GetPropertyOrDefaultStringVectorOutput& reply) {
  AnswerRead(input.path, reply);
}

void PropertyDispatcher::OnEnumerateProperties(const EnumeratePropertiesInput& input,
                                               EnumeratePropertiesOutput& reply) {
  try {
    const PropertyPath path = ParseOutsidePath(input.path);
    std::vector<PropertyPath> found;
    // With existing_only, a peer naming an invented store creates none and gets an empty list with
    // status 0.
    reply.status = EnumerateStoreProperties(module_, path, found, StoreReach::existing_only);
    for (const PropertyPath& each : found) reply.paths.push_back(each.GetText());  // 4317 for an invalid one
  } catch (const exceptions::error& failure) {
    reply.status = reply_status_of(failure);
  }
}

}  // namespace qel::settings
