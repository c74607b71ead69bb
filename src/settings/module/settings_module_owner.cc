// The settings module's owner and the accessor's acquisition function; in builds with test
// hooks, the slot through which a test puts its own module behind the accessor.
#include <memory>
#include <mutex>
#include <utility>

#include "lifetime/longevities.h"
#include "mi/module_wrapper.h"
#include "qel_test_hooks.h"
#include "settings/module/settings_module.h"
#include "settings/module/settings_module_test_hook.h"

namespace qel::settings::detail {
namespace {

#if QEL_TEST_HOOKS
// Held just long enough to copy or swap the pointer, and released before a forwarded operation
// starts. A test module may therefore call back into the settings module, or change the slot, from
// inside an operation without deadlocking on this lock.
std::mutex delegate_lock;
// Null means that no test module is installed, and operations then run in the settings module
// itself. The slot is a namespace variable and not a member of the module, so a test can fill it
// before the module is first acquired.
std::shared_ptr<ISettingsModule> installed_delegate;  // guarded by delegate_lock

// Returns a copy and not a reference: the copy holds a share of the test module, so one that is
// taken out of the slot by another thread in the middle of an operation lives until that operation
// returns. The lock ends with this function and does not cover the use of the result.
std::shared_ptr<ISettingsModule> current_delegate() {
  std::lock_guard guard(delegate_lock);
  return installed_delegate;
}

// Every operation goes to the installed test module, or to the settings module itself while
// none is installed.
#define QEL_SETTINGS_FORWARD(operation, ...)                                       \
  if (auto delegate = current_delegate()) return delegate->operation(__VA_ARGS__); \
  return SettingsModule::operation(__VA_ARGS__)

// The slot is read again at each call, so two calls in a row may reach different targets if a test
// changes it between them. No state is carried from one target to the other. A virtual operation
// that the interface gains must get an override here as well; without one, it would run in the
// settings module even while a test module is installed. An operation that the base class calls on
// itself through virtual dispatch also lands here, and so can reach the test module.
class HookedSettingsModule final : public SettingsModule {
 public:
  // The macro returns the result of a call even here, which C++ allows in a void function when the
  // returned expression is itself void. The macro's second branch names SettingsModule explicitly,
  // which turns virtual dispatch off; a plain call would come back to this override and recurse
  // without end.
  void SetIntegrationMode(Mode mode) override { QEL_SETTINGS_FORWARD(SetIntegrationMode, mode); }
  // The caller's own variable is handed on by reference, so the target writes straight into it,
  // and the status code comes back unchanged. Whether the variable is touched on failure is up to
  // the target.
  std::uint32_t GetProperty(const PropertyPath& path, StringList& out) override {
    QEL_SETTINGS_FORWARD(GetProperty, path, out);
  }
  std::uint32_t GetProperty(const PropertyPath& path, std::wstring& out) override {
    QEL_SETTINGS_FORWARD(GetProperty, path, out);
  }
  // The buffer and its size travel together and are not checked here; a null buffer or a zero size
  // reaches the target as it came.
  std::uint32_t GetProperty(const PropertyPath& path, wchar_t* buffer, std::size_t size) override {
    QEL_SETTINGS_FORWARD(GetProperty, path, buffer, size);
  }
  std::uint32_t GetProperty(const PropertyPath& path, std::int64_t& out) override {
    QEL_SETTINGS_FORWARD(GetProperty, path, out);
  }
  std::uint32_t GetProperty(const PropertyPath& path, std::int32_t& out) override {
    QEL_SETTINGS_FORWARD(GetProperty, path, out);
  }
  std::uint32_t GetProperty(const PropertyPath& path, bool& out) override {
    QEL_SETTINGS_FORWARD(GetProperty, path, out);
  }
  // A path given as text stays text: it is not turned into a PropertyPath here, so the target's
  // overload for text is the one that runs. A test module that wants to answer for a property
  // however it is asked must handle both forms.
  std::uint32_t GetProperty(const wchar_t* path, StringList& out) override {
    QEL_SETTINGS_FORWARD(GetProperty, path, out);
  }
  std::uint32_t GetProperty(const wchar_t* path, std::wstring& out) override {
    QEL_SETTINGS_FORWARD(GetProperty, path, out);
  }
  std::uint32_t GetProperty(const wchar_t* path, wchar_t* buffer, std::size_t size) override {
    QEL_SETTINGS_FORWARD(GetProperty, path, buffer, size);
  }
  std::uint32_t GetProperty(const wchar_t* path, std::int64_t& out) override {
    QEL_SETTINGS_FORWARD(GetProperty, path, out);
  }
  std::uint32_t GetProperty(const wchar_t* path, std::int32_t& out) override {
    QEL_SETTINGS_FORWARD(GetProperty, path, out);
  }
  std::uint32_t GetProperty(const wchar_t* path, bool& out) override { QEL_SETTINGS_FORWARD(GetProperty, path, out); }
  // File, section and key have the same type, so the compiler would not notice two of them swapped
  // in a forward. Keep them in the order of the declaration.
  std::uint32_t GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                               StringList& out) override {
    QEL_SETTINGS_FORWARD(GetIniProperty, file, section, key, out);
  }
  std::uint32_t GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                               std::wstring& out) override {
    QEL_SETTINGS_FORWARD(GetIniProperty, file, section, key, out);
  }
  std::uint32_t GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key, wchar_t* buffer,
                               std::size_t size) override {
    QEL_SETTINGS_FORWARD(GetIniProperty, file, section, key, buffer, size);
  }
  std::uint32_t GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                               std::int64_t& out) override {
    QEL_SETTINGS_FORWARD(GetIniProperty, file, section, key, out);
  }
  std::uint32_t GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                               std::int32_t& out) override {
    QEL_SETTINGS_FORWARD(GetIniProperty, file, section, key, out);
  }
  // The operation is forwarded whole and not built from GetProperty, so the target decides when
  // the fallback applies. A test module that answers GetProperty alone does not thereby change
  // what this returns.
  StringList GetPropertyOrDefault(const PropertyPath& path, const StringList& fallback) override {
    QEL_SETTINGS_FORWARD(GetPropertyOrDefault, path, fallback);
  }
  std::wstring GetPropertyOrDefault(const PropertyPath& path, const wchar_t* fallback) override {
    QEL_SETTINGS_FORWARD(GetPropertyOrDefault, path, fallback);
  }
  std::int64_t GetPropertyOrDefault(const PropertyPath& path, std::int64_t fallback) override {
    QEL_SETTINGS_FORWARD(GetPropertyOrDefault, path, fallback);
  }
  // The overloads for the two integer widths are told apart by the parameter's type alone. The
  // macro passes the named parameter, which keeps its exact type, so a 32-bit fallback picks the
  // 32-bit overload in the target too.
  std::int32_t GetPropertyOrDefault(const PropertyPath& path, std::int32_t fallback) override {
    QEL_SETTINGS_FORWARD(GetPropertyOrDefault, path, fallback);
  }
  StringList GetPropertyOrDefault(const wchar_t* path, const StringList& fallback) override {
    QEL_SETTINGS_FORWARD(GetPropertyOrDefault, path, fallback);
  }
  std::wstring GetPropertyOrDefault(const wchar_t* path, const wchar_t* fallback) override {
    QEL_SETTINGS_FORWARD(GetPropertyOrDefault, path, fallback);
  }
  std::int64_t GetPropertyOrDefault(const wchar_t* path, std::int64_t fallback) override {
    QEL_SETTINGS_FORWARD(GetPropertyOrDefault, path, fallback);
  }
  std::int32_t GetPropertyOrDefault(const wchar_t* path, std::int32_t fallback) override {
    QEL_SETTINGS_FORWARD(GetPropertyOrDefault, path, fallback);
  }
  bool IsPropertyMissing(const wchar_t* path) override { QEL_SETTINGS_FORWARD(IsPropertyMissing, path); }
  // A default reaches just the target in place at the time of the call. One set before a test
  // module is installed went to the settings module, and this class does not repeat it to the test
  // module.
  std::uint32_t SetDefault(const PropertyPath& path, const StringList& value) override {
    QEL_SETTINGS_FORWARD(SetDefault, path, value);
  }
  std::uint32_t SetDefault(const PropertyPath& path, const std::wstring& value) override {
    QEL_SETTINGS_FORWARD(SetDefault, path, value);
  }
  std::uint32_t SetDefault(const PropertyPath& path, std::int64_t value) override {
    QEL_SETTINGS_FORWARD(SetDefault, path, value);
  }
  std::uint32_t SetDefault(const PropertyPath& path, std::int32_t value) override {
    QEL_SETTINGS_FORWARD(SetDefault, path, value);
  }
  std::uint32_t SetDefault(const wchar_t* path, const StringList& value) override {
    QEL_SETTINGS_FORWARD(SetDefault, path, value);
  }
  std::uint32_t SetDefault(const wchar_t* path, const std::wstring& value) override {
    QEL_SETTINGS_FORWARD(SetDefault, path, value);
  }
  std::uint32_t SetDefault(const wchar_t* path, std::int64_t value) override {
    QEL_SETTINGS_FORWARD(SetDefault, path, value);
  }
  std::uint32_t SetDefault(const wchar_t* path, std::int32_t value) override {
    QEL_SETTINGS_FORWARD(SetDefault, path, value);
  }
  // Reaches the current target, which need not be the one that was given the default: a default
  // set while a test module was installed and removed after it was taken out is asked of the
  // settings module.
  std::uint32_t RemoveDefault(const wchar_t* path) override { QEL_SETTINGS_FORWARD(RemoveDefault, path); }
  // While a test module is installed, the write goes to it instead of the settings module, not to
  // both.
  std::uint32_t SetProperty(const PropertyPath& path, const StringList& value) override {
    QEL_SETTINGS_FORWARD(SetProperty, path, value);
  }
  std::uint32_t SetProperty(const PropertyPath& path, const std::wstring& value) override {
    QEL_SETTINGS_FORWARD(SetProperty, path, value);
  }
  std::uint32_t SetProperty(const PropertyPath& path, std::int64_t value) override {
    QEL_SETTINGS_FORWARD(SetProperty, path, value);
  }
  std::uint32_t SetProperty(const PropertyPath& path, std::int32_t value) override {
    QEL_SETTINGS_FORWARD(SetProperty, path, value);
  }
  std::uint32_t SetProperty(const wchar_t* path, const StringList& value) override {
    QEL_SETTINGS_FORWARD(SetProperty, path, value);
  }
  std::uint32_t SetProperty(const wchar_t* path, const std::wstring& value) override {
    QEL_SETTINGS_FORWARD(SetProperty, path, value);
  }
  std::uint32_t SetProperty(const wchar_t* path, std::int64_t value) override {
    QEL_SETTINGS_FORWARD(SetProperty, path, value);
  }
  std::uint32_t SetProperty(const wchar_t* path, std::int32_t value) override {
    QEL_SETTINGS_FORWARD(SetProperty, path, value);
  }
  std::uint32_t SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                               const StringList& value) override {
    QEL_SETTINGS_FORWARD(SetIniProperty, file, section, key, value);
  }
  std::uint32_t SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                               const std::wstring& value) override {
    QEL_SETTINGS_FORWARD(SetIniProperty, file, section, key, value);
  }
  std::uint32_t SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                               std::int64_t value) override {
    QEL_SETTINGS_FORWARD(SetIniProperty, file, section, key, value);
  }
  std::uint32_t SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                               std::int32_t value) override {
    QEL_SETTINGS_FORWARD(SetIniProperty, file, section, key, value);
  }
  // The store number is passed on without a range check; the target has to deal with one it does
  // not know.
  std::uint32_t DeleteKnownStoreProperty(std::uint32_t known_store, const wchar_t* section,
                                         const wchar_t* key) override {
    QEL_SETTINGS_FORWARD(DeleteKnownStoreProperty, known_store, section, key);
  }
  std::uint32_t DeleteProperty(const PropertyPath& path) override { QEL_SETTINGS_FORWARD(DeleteProperty, path); }
  std::uint32_t DeleteProperty(const wchar_t* path) override { QEL_SETTINGS_FORWARD(DeleteProperty, path); }
  std::uint32_t DeleteIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key) override {
    QEL_SETTINGS_FORWARD(DeleteIniProperty, file, section, key);
  }
  std::uint32_t GetProviderProperty(const wchar_t* provider, const wchar_t* path, std::int32_t& out) override {
    QEL_SETTINGS_FORWARD(GetProviderProperty, provider, path, out);
  }
  std::uint32_t GetProviderProperty(const wchar_t* provider, const wchar_t* path, wchar_t* buffer,
                                    std::size_t size) override {
    QEL_SETTINGS_FORWARD(GetProviderProperty, provider, path, buffer, size);
  }
  std::uint32_t SetProviderProperty(const wchar_t* provider, const wchar_t* path, std::int32_t value) override {
    QEL_SETTINGS_FORWARD(SetProviderProperty, provider, path, value);
  }
  std::uint32_t SetProviderProperty(const wchar_t* provider, const wchar_t* path, const wchar_t* value) override {
    QEL_SETTINGS_FORWARD(SetProviderProperty, provider, path, value);
  }
  // The list is not emptied here first, so what becomes of entries already in it is the target's
  // choice.
  std::uint32_t EnumerateProperties(const PropertyPath& path, StringList& out) override {
    QEL_SETTINGS_FORWARD(EnumerateProperties, path, out);
  }
  // The comma before the closing parenthesis gives the macro an empty variable part, which expands
  // to a call with no arguments. The result is a raw pointer, while the share of the test module
  // taken for the call ends on return: whoever uses a pointer obtained from a test module must see
  // that the module outlives that use.
  rpc::IPropertyRpcConnector* GetPropertyRpcConnector() override { QEL_SETTINGS_FORWARD(GetPropertyRpcConnector, ); }
  void EnableRpcMarshaling(bool enable) override { QEL_SETTINGS_FORWARD(EnableRpcMarshaling, enable); }
  bool IsRpcMarshalingEnabled() override { QEL_SETTINGS_FORWARD(IsRpcMarshalingEnabled, ); }
  // With a test module installed, the settings module is not called from here, so its own cache is
  // not cleared by this.
  void ClearPropertyCache() override { QEL_SETTINGS_FORWARD(ClearPropertyCache, ); }
  void StopPropertyCache() override { QEL_SETTINGS_FORWARD(StopPropertyCache, ); }
  void SetStoreAccessLogging(bool on) override { QEL_SETTINGS_FORWARD(SetStoreAccessLogging, on); }
  // The macro pastes the move into both of its branches, but the first one returns, so the
  // callback is moved at most once. The watch belongs to the target that took it: it is not
  // carried over when the slot changes, and a watch made earlier on the settings module stays
  // there.
  boost::signals2::connection WatchProperty(TextChangeCallback callback, const PropertyPath& path) override {
    QEL_SETTINGS_FORWARD(WatchProperty, std::move(callback), path);
  }
  boost::signals2::connection WatchProperty(ValueChangeCallback callback, const PropertyPath& path) override {
    QEL_SETTINGS_FORWARD(WatchProperty, std::move(callback), path);
  }
  IStorePaths* GetStorePaths() override { QEL_SETTINGS_FORWARD(GetStorePaths, ); }
  ITaskProperties* GetTaskProperties() override { QEL_SETTINGS_FORWARD(GetTaskProperties, ); }
  // The factory is moved on, as the callbacks are above. The scheme is a view, so the caller's
  // text must last at least until the call returns.
  std::uint32_t SetGenericAccessor(std::wstring_view scheme, AccessorFactory factory) override {
    QEL_SETTINGS_FORWARD(SetGenericAccessor, scheme, std::move(factory));
  }
  // The blob forms overload the same names as the forms above, and the type of the argument
  // selects among them in the target as well.
  std::uint32_t GetProperty(const PropertyPath& path, Blob& out) override {
    QEL_SETTINGS_FORWARD(GetProperty, path, out);
  }
  std::uint32_t GetProperty(const wchar_t* path, Blob& out) override { QEL_SETTINGS_FORWARD(GetProperty, path, out); }
  std::uint32_t GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key, Blob& out) override {
    QEL_SETTINGS_FORWARD(GetIniProperty, file, section, key, out);
  }
  Blob GetPropertyOrDefault(const PropertyPath& path, const Blob& fallback) override {
    QEL_SETTINGS_FORWARD(GetPropertyOrDefault, path, fallback);
  }
  Blob GetPropertyOrDefault(const wchar_t* path, const Blob& fallback) override {
    QEL_SETTINGS_FORWARD(GetPropertyOrDefault, path, fallback);
  }
  std::uint32_t SetProperty(const PropertyPath& path, const Blob& value) override {
    QEL_SETTINGS_FORWARD(SetProperty, path, value);
  }
  std::uint32_t SetProperty(const wchar_t* path, const Blob& value) override {
    QEL_SETTINGS_FORWARD(SetProperty, path, value);
  }
  std::uint32_t SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                               const Blob& value) override {
    QEL_SETTINGS_FORWARD(SetIniProperty, file, section, key, value);
  }
};

#undef QEL_SETTINGS_FORWARD

using module_type = HookedSettingsModule;
#else
using module_type = SettingsModule;
#endif

}  // namespace

#if QEL_TEST_HOOKS
// Returns the module that was installed, so that a test can put it back and tests can nest.
// Installing A in an empty slot returns null, installing B then returns A, and passing A back
// returns B; passing null empties the slot. The old pointer is moved into the result, so the swap
// destroys no test module under the lock. It does not wait for operations already running in the
// old module.
std::shared_ptr<ISettingsModule> ExchangeSettingsModuleDelegate(std::shared_ptr<ISettingsModule> delegate) {
  std::lock_guard guard(delegate_lock);
  return std::exchange(installed_delegate, std::move(delegate));
}
#endif

// The slot plays no part here: in a build with test hooks the owner is given the forwarding class,
// which looks at the slot at each operation. A caller can thus keep the pointer it acquired while
// a test installs or removes a module, and its next call follows the change. In other builds the
// owner is given SettingsModule directly, and an operation pays for neither the lock nor the
// check.
std::shared_ptr<ISettingsModule> AcquireSettingsModule() {
  using owner = mi::ModuleWrapper<module_type, ISettingsModule, &mi::detail::GetModuleLifetimeObject,
                                  lifetime::longevity::settings_module_owner>;
  return owner::Acquire();
}

}  // namespace qel::settings::detail
