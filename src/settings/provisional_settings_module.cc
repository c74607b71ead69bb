// PROVISIONAL: goes when the settings module proper lands (see the header).
#include "settings/provisional_settings_module.h"

#include <mutex>
#include <utility>

#include "lifetime/longevities.h"
#include "mi/module_wrapper.h"

namespace qel::settings::detail {
namespace {

// Held only while installed_delegate is copied or exchanged, not while a module operation runs.
// The mutex is not recursive, so this is what lets a delegate call the accessor's module, or
// exchange the delegate, from within an operation.
std::mutex delegate_lock;
// Null means that no delegate is installed and the client-only module answers. Ownership is shared
// with the calls in progress, so an exchange does not destroy a delegate that is still at work.
std::shared_ptr<ISettingsModule> installed_delegate;  // guarded by delegate_lock

// What the routing reports when no handler of the process answers a request.
[[noreturn]] void throw_request_not_processed() {
  // The type is the general exceptions::error with code -1, not property_error, so a handler
  // written for property_error alone lets it pass.
  throw exceptions::error(-1, "The request was not processed: no handler of the settings requests is registered");
}

// PROVISIONAL. What a client module answers while no process serves the settings.
class ClientOnlySettingsModule : public StorelessSettingsModule {
 public:
  // Marshaling is on, as in a client process until the application turns it off.
  ClientOnlySettingsModule() : StorelessSettingsModule(ModeClientProcess) { EnableRpcMarshaling(true); }

 protected:
  // The overrides from here to the end of the class end in the same throw: no output argument is
  // assigned and no status comes back. A caller must expect the exception instead of a "not found"
  // code. The helper is [[noreturn]], which is why these bodies need no return statement.
  std::uint32_t ReadProperty(const PropertyPath&, StringList&) override { throw_request_not_processed(); }
  std::uint32_t ReadProperty(const PropertyPath&, std::wstring&) override { throw_request_not_processed(); }
  std::uint32_t ReadProperty(const PropertyPath&, std::int64_t&) override { throw_request_not_processed(); }
  std::uint32_t ReadProperty(const PropertyPath&, std::int32_t&) override { throw_request_not_processed(); }
  std::uint32_t ReadProperty(const PropertyPath&, Blob&) override { throw_request_not_processed(); }
  std::uint32_t ReadIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, StringList&) override {
    throw_request_not_processed();
  }
  std::uint32_t ReadIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, std::wstring&) override {
    throw_request_not_processed();
  }
  std::uint32_t ReadIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, std::int64_t&) override {
    throw_request_not_processed();
  }
  std::uint32_t ReadIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, std::int32_t&) override {
    throw_request_not_processed();
  }
  std::uint32_t ReadIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, Blob&) override {
    throw_request_not_processed();
  }
  // Writes fail just as loudly as reads, so a value is not silently dropped while nobody serves
  // the settings.
  std::uint32_t WriteProperty(const PropertyPath&, const StringList&) override { throw_request_not_processed(); }
  std::uint32_t WriteProperty(const PropertyPath&, const std::wstring&) override { throw_request_not_processed(); }
  std::uint32_t WriteProperty(const PropertyPath&, std::int64_t) override { throw_request_not_processed(); }
  std::uint32_t WriteProperty(const PropertyPath&, std::int32_t) override { throw_request_not_processed(); }
  std::uint32_t WriteProperty(const PropertyPath&, const Blob&) override { throw_request_not_processed(); }
  // The raw ini writes have four value types where the path writes have five; there is no separate
  // int32 override here.
  std::uint32_t WriteIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, const StringList&) override {
    throw_request_not_processed();
  }
  std::uint32_t WriteIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, const std::wstring&) override {
    throw_request_not_processed();
  }
  std::uint32_t WriteIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, std::int64_t) override {
    throw_request_not_processed();
  }
  std::uint32_t WriteIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, const Blob&) override {
    throw_request_not_processed();
  }
  // The store is given by number instead of by path, and the number is not looked at before the
  // throw.
  std::uint32_t RemoveKnownStoreProperty(std::uint32_t, const wchar_t*, const wchar_t*) override {
    throw_request_not_processed();
  }
  std::uint32_t RemoveProperty(const PropertyPath&) override { throw_request_not_processed(); }
  std::uint32_t RemoveIniProperty(const wchar_t*, const wchar_t*, const wchar_t*) override {
    throw_request_not_processed();
  }
  // An empty list would mean "no properties"; the throw keeps that apart from "nobody answered".
  std::uint32_t ListProperties(const PropertyPath&, StringList&) override { throw_request_not_processed(); }
  std::uint32_t ReadProviderProperty(const wchar_t*, const PropertyPath&, std::int32_t&) override {
    throw_request_not_processed();
  }
  std::uint32_t ReadProviderProperty(const wchar_t*, const PropertyPath&, std::wstring&) override {
    throw_request_not_processed();
  }
  std::uint32_t WriteProviderProperty(const wchar_t*, const PropertyPath&, std::int32_t) override {
    throw_request_not_processed();
  }
  std::uint32_t WriteProviderProperty(const wchar_t*, const PropertyPath&, const std::wstring&) override {
    throw_request_not_processed();
  }
  // The result has no room for an error code. Returning false would claim that the value is
  // absent, so the exception is the only way to say that the question was not answered.
  bool IsValuePresent(const PropertyPath&) override { throw_request_not_processed(); }
};

// PROVISIONAL. The module the accessor hands out: every operation goes to the installed
// delegate, or to its own client-only module while none is installed.
class ProvisionalSettingsModule : public mi::Module<ISettingsModule> {
 public:
  // The client module is built together with this object, before any call can arrive, so Target()
  // has something to return even when no delegate was ever installed.
  ProvisionalSettingsModule() : client_(std::make_shared<ClientOnlySettingsModule>()) {}
  ProvisionalSettingsModule(const ProvisionalSettingsModule&) = delete;
  ProvisionalSettingsModule& operator=(const ProvisionalSettingsModule&) = delete;

  // Changes only the module that is the target at this moment. A mode set while client_ answers is
  // not remembered here and is not passed on to a delegate installed later.
  void SetIntegrationMode(Mode mode) override { Target()->SetIntegrationMode(mode); }
  std::uint32_t GetProperty(const PropertyPath& path, StringList& out) override {
    // Target() returns a shared_ptr by value, and that temporary lives until the end of the full
    // expression. The module therefore outlives the call even when another thread exchanges the
    // delegate in the middle of it. Keep this form: a raw pointer taken from Target() in an
    // earlier statement would lose that protection. The other forwarding methods rely on the same
    // rule.
    return Target()->GetProperty(path, out);
  }
  std::uint32_t GetProperty(const PropertyPath& path, std::wstring& out) override {
    return Target()->GetProperty(path, out);
  }
  // Buffer and size go on unchanged; nothing is measured, cut or terminated here.
  std::uint32_t GetProperty(const PropertyPath& path, wchar_t* buffer, std::size_t size) override {
    return Target()->GetProperty(path, buffer, size);
  }
  std::uint32_t GetProperty(const PropertyPath& path, std::int64_t& out) override {
    return Target()->GetProperty(path, out);
  }
  std::uint32_t GetProperty(const PropertyPath& path, std::int32_t& out) override {
    return Target()->GetProperty(path, out);
  }
  std::uint32_t GetProperty(const PropertyPath& path, bool& out) override { return Target()->GetProperty(path, out); }
  // The text forms are not parsed into a PropertyPath here. The argument type selects the target's
  // own text overload, so a malformed or null path is judged by the target.
  std::uint32_t GetProperty(const wchar_t* path, StringList& out) override { return Target()->GetProperty(path, out); }
  std::uint32_t GetProperty(const wchar_t* path, std::wstring& out) override {
    return Target()->GetProperty(path, out);
  }
  std::uint32_t GetProperty(const wchar_t* path, wchar_t* buffer, std::size_t size) override {
    return Target()->GetProperty(path, buffer, size);
  }
  std::uint32_t GetProperty(const wchar_t* path, std::int64_t& out) override {
    return Target()->GetProperty(path, out);
  }
  std::uint32_t GetProperty(const wchar_t* path, std::int32_t& out) override {
    return Target()->GetProperty(path, out);
  }
  std::uint32_t GetProperty(const wchar_t* path, bool& out) override { return Target()->GetProperty(path, out); }
  // File, section and key travel as three separate texts, without being joined into a path or
  // checked for null.
  std::uint32_t GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                               StringList& out) override {
    return Target()->GetIniProperty(file, section, key, out);
  }
  std::uint32_t GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                               std::wstring& out) override {
    return Target()->GetIniProperty(file, section, key, out);
  }
  std::uint32_t GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key, wchar_t* buffer,
                               std::size_t size) override {
    return Target()->GetIniProperty(file, section, key, buffer, size);
  }
  std::uint32_t GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                               std::int64_t& out) override {
    return Target()->GetIniProperty(file, section, key, out);
  }
  std::uint32_t GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                               std::int32_t& out) override {
    return Target()->GetIniProperty(file, section, key, out);
  }
  // The fallback is handed on, not applied here: the target decides which outcomes yield it, and
  // an exception from the target passes through instead of becoming the fallback. The result is
  // returned by value, so it does not depend on the target staying alive.
  StringList GetPropertyOrDefault(const PropertyPath& path, const StringList& fallback) override {
    return Target()->GetPropertyOrDefault(path, fallback);
  }
  std::wstring GetPropertyOrDefault(const PropertyPath& path, const wchar_t* fallback) override {
    return Target()->GetPropertyOrDefault(path, fallback);
  }
  // The type of the fallback selects the width of the read: std::int64_t{5} takes this overload
  // and std::int32_t{5} the next one. A changed literal type at a call site thus changes which
  // read is made.
  std::int64_t GetPropertyOrDefault(const PropertyPath& path, std::int64_t fallback) override {
    return Target()->GetPropertyOrDefault(path, fallback);
  }
  std::int32_t GetPropertyOrDefault(const PropertyPath& path, std::int32_t fallback) override {
    return Target()->GetPropertyOrDefault(path, fallback);
  }
  StringList GetPropertyOrDefault(const wchar_t* path, const StringList& fallback) override {
    return Target()->GetPropertyOrDefault(path, fallback);
  }
  std::wstring GetPropertyOrDefault(const wchar_t* path, const wchar_t* fallback) override {
    return Target()->GetPropertyOrDefault(path, fallback);
  }
  std::int64_t GetPropertyOrDefault(const wchar_t* path, std::int64_t fallback) override {
    return Target()->GetPropertyOrDefault(path, fallback);
  }
  std::int32_t GetPropertyOrDefault(const wchar_t* path, std::int32_t fallback) override {
    return Target()->GetPropertyOrDefault(path, fallback);
  }
  bool IsPropertyMissing(const wchar_t* path) override { return Target()->IsPropertyMissing(path); }
  // The default is given to the present target and no copy is kept here, so an exchange does not
  // carry it over to the next delegate.
  std::uint32_t SetDefault(const PropertyPath& path, const StringList& value) override {
    return Target()->SetDefault(path, value);
  }
  std::uint32_t SetDefault(const PropertyPath& path, const std::wstring& value) override {
    return Target()->SetDefault(path, value);
  }
  std::uint32_t SetDefault(const PropertyPath& path, std::int64_t value) override {
    return Target()->SetDefault(path, value);
  }
  std::uint32_t SetDefault(const PropertyPath& path, std::int32_t value) override {
    return Target()->SetDefault(path, value);
  }
  std::uint32_t SetDefault(const wchar_t* path, const StringList& value) override {
    return Target()->SetDefault(path, value);
  }
  std::uint32_t SetDefault(const wchar_t* path, const std::wstring& value) override {
    return Target()->SetDefault(path, value);
  }
  std::uint32_t SetDefault(const wchar_t* path, std::int64_t value) override {
    return Target()->SetDefault(path, value);
  }
  std::uint32_t SetDefault(const wchar_t* path, std::int32_t value) override {
    return Target()->SetDefault(path, value);
  }
  // Takes effect on the target of this call. If the delegate was exchanged after SetDefault, the
  // removal goes to a different module from the one that received the default.
  std::uint32_t RemoveDefault(const wchar_t* path) override { return Target()->RemoveDefault(path); }
  // The value is passed by reference and the target's status is returned untouched; a change made
  // here would have to be repeated in the overloads for the other value types and for text paths.
  std::uint32_t SetProperty(const PropertyPath& path, const StringList& value) override {
    return Target()->SetProperty(path, value);
  }
  std::uint32_t SetProperty(const PropertyPath& path, const std::wstring& value) override {
    return Target()->SetProperty(path, value);
  }
  std::uint32_t SetProperty(const PropertyPath& path, std::int64_t value) override {
    return Target()->SetProperty(path, value);
  }
  std::uint32_t SetProperty(const PropertyPath& path, std::int32_t value) override {
    return Target()->SetProperty(path, value);
  }
  std::uint32_t SetProperty(const wchar_t* path, const StringList& value) override {
    return Target()->SetProperty(path, value);
  }
  std::uint32_t SetProperty(const wchar_t* path, const std::wstring& value) override {
    return Target()->SetProperty(path, value);
  }
  std::uint32_t SetProperty(const wchar_t* path, std::int64_t value) override {
    return Target()->SetProperty(path, value);
  }
  std::uint32_t SetProperty(const wchar_t* path, std::int32_t value) override {
    return Target()->SetProperty(path, value);
  }
  std::uint32_t SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                               const StringList& value) override {
    return Target()->SetIniProperty(file, section, key, value);
  }
  std::uint32_t SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                               const std::wstring& value) override {
    return Target()->SetIniProperty(file, section, key, value);
  }
  std::uint32_t SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                               std::int64_t value) override {
    return Target()->SetIniProperty(file, section, key, value);
  }
  std::uint32_t SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                               std::int32_t value) override {
    return Target()->SetIniProperty(file, section, key, value);
  }
  // The store number is forwarded without a range check.
  std::uint32_t DeleteKnownStoreProperty(std::uint32_t known_store, const wchar_t* section,
                                         const wchar_t* key) override {
    return Target()->DeleteKnownStoreProperty(known_store, section, key);
  }
  std::uint32_t DeleteProperty(const PropertyPath& path) override { return Target()->DeleteProperty(path); }
  std::uint32_t DeleteProperty(const wchar_t* path) override { return Target()->DeleteProperty(path); }
  std::uint32_t DeleteIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key) override {
    return Target()->DeleteIniProperty(file, section, key);
  }
  // The provider calls take the path as text, while the matching overrides in
  // ClientOnlySettingsModule take a PropertyPath. The conversion does not happen at this level.
  std::uint32_t GetProviderProperty(const wchar_t* provider, const wchar_t* path, std::int32_t& out) override {
    return Target()->GetProviderProperty(provider, path, out);
  }
  std::uint32_t GetProviderProperty(const wchar_t* provider, const wchar_t* path, wchar_t* buffer,
                                    std::size_t size) override {
    return Target()->GetProviderProperty(provider, path, buffer, size);
  }
  // Providers are written as int32 or as text only; the text form takes a plain pointer, which is
  // forwarded as it is.
  std::uint32_t SetProviderProperty(const wchar_t* provider, const wchar_t* path, std::int32_t value) override {
    return Target()->SetProviderProperty(provider, path, value);
  }
  std::uint32_t SetProviderProperty(const wchar_t* provider, const wchar_t* path, const wchar_t* value) override {
    return Target()->SetProviderProperty(provider, path, value);
  }
  // The list is filled by the target alone; it is neither cleared nor sorted here, before or after
  // the call.
  std::uint32_t EnumerateProperties(const PropertyPath& path, StringList& out) override {
    return Target()->EnumerateProperties(path, out);
  }
  // The result is a bare pointer and gives the caller no share in the module it came from. The
  // same holds for the two interface getters further down.
  rpc::IPropertyRpcConnector* GetPropertyRpcConnector() override { return Target()->GetPropertyRpcConnector(); }
  // The flag belongs to the target, not to this object. It starts as on in the client module, and
  // an exchange makes the query below answer for the new delegate, whatever was set before.
  void EnableRpcMarshaling(bool enable) override { Target()->EnableRpcMarshaling(enable); }
  bool IsRpcMarshalingEnabled() override { return Target()->IsRpcMarshalingEnabled(); }
  // Cache calls reach the current target only; a delegate that was exchanged away keeps its cache
  // as it was.
  void ClearPropertyCache() override { Target()->ClearPropertyCache(); }
  void StopPropertyCache() override { Target()->StopPropertyCache(); }
  void SetStoreAccessLogging(bool on) override { Target()->SetStoreAccessLogging(on); }
  // The callback arrives by value and is moved on, which spares a copy of what it captured. The
  // connection is the one the target returned: a watch is not moved to another delegate at an
  // exchange, so a watcher that must follow the new one has to register again.
  boost::signals2::connection WatchProperty(TextChangeCallback callback, const PropertyPath& path) override {
    return Target()->WatchProperty(std::move(callback), path);
  }
  boost::signals2::connection WatchProperty(ValueChangeCallback callback, const PropertyPath& path) override {
    return Target()->WatchProperty(std::move(callback), path);
  }
  IStorePaths* GetStorePaths() override { return Target()->GetStorePaths(); }
  ITaskProperties* GetTaskProperties() override { return Target()->GetTaskProperties(); }
  // The factory is registered with the present target alone, so it must be registered after the
  // delegate that should use it is installed. The scheme is a view, and its text must stay alive
  // for the duration of the call.
  std::uint32_t SetGenericAccessor(std::wstring_view scheme, AccessorFactory factory) override {
    return Target()->SetGenericAccessor(scheme, std::move(factory));
  }
  // The Blob forms follow the same route as the other value types; binary data is passed by
  // reference, without a copy at this level.
  std::uint32_t GetProperty(const PropertyPath& path, Blob& out) override { return Target()->GetProperty(path, out); }
  std::uint32_t GetProperty(const wchar_t* path, Blob& out) override { return Target()->GetProperty(path, out); }
  std::uint32_t GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key, Blob& out) override {
    return Target()->GetIniProperty(file, section, key, out);
  }
  // As with the other types, the Blob fallback is left to the target, and the caller receives its
  // own copy of the result.
  Blob GetPropertyOrDefault(const PropertyPath& path, const Blob& fallback) override {
    return Target()->GetPropertyOrDefault(path, fallback);
  }
  Blob GetPropertyOrDefault(const wchar_t* path, const Blob& fallback) override {
    return Target()->GetPropertyOrDefault(path, fallback);
  }
  std::uint32_t SetProperty(const PropertyPath& path, const Blob& value) override {
    return Target()->SetProperty(path, value);
  }
  std::uint32_t SetProperty(const wchar_t* path, const Blob& value) override {
    return Target()->SetProperty(path, value);
  }
  std::uint32_t SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                               const Blob& value) override {
    return Target()->SetIniProperty(file, section, key, value);
  }

 private:
  // Chooses the target anew for each call. Two calls in a row can therefore reach different
  // modules when an exchange falls between them, and a sequence that needs one module must not run
  // alongside an exchange.
  std::shared_ptr<ISettingsModule> Target() const {
    std::lock_guard guard(delegate_lock);
    // The return value is copied before the guard is destroyed, so an exchange cannot replace the
    // pointer while its reference count is being raised. The operation itself runs after the lock
    // is released.
    if (installed_delegate) return installed_delegate;
    return client_;
  }

  // Set once in the constructor and not reassigned. It is kept while a delegate is installed, so
  // removing the delegate brings back the same client module with the mode and flags it had.
  std::shared_ptr<ClientOnlySettingsModule> client_;
};

}  // namespace

// Installs the delegate for the whole process and returns the previous one, or null if there was
// none. Passing null removes the delegate. Handing the result back restores the earlier state:
// installing a first delegate returns null, a second returns the first, and passing the first
// again returns the second.
std::shared_ptr<ISettingsModule> ExchangeSettingsModuleDelegate(std::shared_ptr<ISettingsModule> delegate) {
  std::lock_guard guard(delegate_lock);
  // The old pointer is moved out to the caller instead of being released here. If the caller drops
  // the last reference, the delegate's destructor runs after the lock is gone and may use the
  // settings module without blocking on delegate_lock.
  return std::exchange(installed_delegate, std::move(delegate));
}

std::shared_ptr<ISettingsModule> AcquireSettingsModule() {
  using owner = mi::ModuleWrapper<ProvisionalSettingsModule, ISettingsModule, &mi::detail::GetModuleLifetimeObject,
                                  lifetime::longevity::settings_module_owner>;
  // What is handed out is the forwarding module, not the delegate. A pointer acquired before an
  // exchange stays usable and reaches the new delegate from its next call on, so callers need not
  // acquire again.
  return owner::Acquire();
}

}  // namespace qel::settings::detail
