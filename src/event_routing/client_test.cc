/*
 * Tests the routing client from the version check up to typed requests, adapters and forwarders.
 * The version test uses a fake module and its own flag, while the tests that send or register use
 * the real module of the process. That module is shared state, so handlers are registered under
 * test paths of their own and their cookies are held in local variables, which ends each
 * registration with its scope. Most failure tests call ADD_FAILURE right after the call that must
 * throw, then compare the exception's text and fields.
 */
#include "event_routing/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "event_routing/rpc_module_slot.h"
#include "event_routing/testing/test_holders.h"
#include "mi/version_check.h"

namespace qel::event_routing::client_test {

// A value type whose name is known but for which no creator is ever registered.
struct never_registered {
  // This text, and not the data_class name below, is what the error messages quote for the type.
  static constexpr const char* serialization_type_text = "struct qel::event_routing::client_test::never_registered";
  template <typename Self>
  static auto serialization_members(Self& self) {
    // std::tie yields references, so the same function serves for reading a const object and for
    // filling a mutable one.
    return std::tie(self.value);
  }
  int value = 0;
};

}  // namespace qel::event_routing::client_test

// An explicit specialization has to be declared before anything would instantiate the primary
// template for this type, and from an enclosing namespace. That is why the test namespace is
// closed and reopened around it.
template <>
struct qel::serialization::data_class<qel::event_routing::client_test::never_registered> {
  using type = SerializableData<qel::event_routing::client_test::never_registered>;
  // Having a name here makes register_data_type treat the type as built in and skip its
  // registration. No creator is then made, make_data returns null, and the
  // data_type_not_registered paths can be reached.
  static constexpr const char* name = "test.never_registered";
};

namespace qel::event_routing::client_test {
namespace {

using serialization::const_holder_ptr;
using serialization::holder_ptr;
using settings_input = std::tuple<std::wstring, std::wstring, std::int32_t>;

// A channel that reports the version it is given and does nothing else.
class versioned_channel final : public mi::Exportable<IEventRouting> {
 public:
  explicit versioned_channel(std::uint32_t version) : version_(version) {}
  // This is the one version a test can get wrong: the base versions come from mi::Exportable, so a
  // refusal is due to the channel's own number.
  std::uint32_t GetInterfaceVersion() const override { return version_; }
  // The version check does not reach the remaining overrides, so null and empty answers are enough
  // for them.
  std::shared_ptr<tasklib::task_queue_ifc> CreateTaskQueue() override { return nullptr; }
  void BroadcastEvent(const std::string&, const const_holder_ptr&, const routing_parameters&,
                      const std::shared_ptr<tasklib::keep_registered>&) override {}
  void BroadcastCumulativeEvent(std::int64_t, const std::string&, const const_holder_ptr&, const routing_parameters&,
                                const std::shared_ptr<tasklib::keep_registered>&) override {}
  std::shared_ptr<tasklib::keep_registered> RegisterEventHandler(const std::shared_ptr<tasklib::task_queue_ifc>&,
                                                                 const std::string&, const event_sync_handler&,
                                                                 const event_async_handler&,
                                                                 const std::string&) override {
    return nullptr;
  }
  handler_listing EnumerateHandlers() override { return {}; }
  std::shared_ptr<tasklib::keep_registered> RegisterMonitorHandler(const event_monitor&) override { return nullptr; }
  bool Close() override { return true; }

 private:
  std::uint32_t version_;
};

// A module whose default channel reports the version of the moment; the rest is a real module's.
class fake_module final : public mi::Module<IModule> {
 public:
  // Starts one below the 15 that the check wants, so the first check fails until a test raises it.
  std::atomic<std::uint32_t> channel_version{14};
  std::atomic<int> channel_asked{0};

  std::shared_ptr<IEventRouting> GetEventRouting() override {
    // A check run asks for the default channel once, so this count tells how many times the checks
    // have reached the channel.
    ++channel_asked;
    // A new channel is built for each call with the number of that moment, so changing
    // channel_version affects the next check without rebuilding the module.
    return std::make_shared<versioned_channel>(channel_version.load());
  }
  std::shared_ptr<IEventRouting> GetNamedEventRouting(const std::string& name) override {
    return real_->GetNamedEventRouting(name);
  }
  // The request and snowball routers are real so that their checks pass once the channel's version
  // is right.
  std::shared_ptr<IRequestRouting> GetRequestRouting() override { return real_->GetRequestRouting(); }
  std::shared_ptr<ISnowballRouting> GetSnowballRouting() override { return real_->GetSnowballRouting(); }
  std::shared_ptr<IInWndProcHandling> CreateInWndProcHandling(platform::HWND) override { return nullptr; }
  std::vector<std::uint8_t> RoutingParametersToBytes(const routing_parameters&) override { return {}; }
  routing_parameters RoutingParametersFromBytes(const std::uint8_t*, std::size_t) override { return {}; }
  std::string MakeUniqueName(const std::string& text) override { return text; }
  std::uint32_t NextEventMessageId() override { return 0; }
  std::uint32_t NextRequestMessageId() override { return 0; }
  std::uint32_t NextSnowballMessageId() override { return 0; }

 private:
  // A separate module object, not the one GetModule returns, so the version test leaves the
  // process's module alone.
  std::shared_ptr<impl::ThisModule> real_ = std::make_shared<impl::ThisModule>();
};

// Builds a handler that accepts whatever input it gets. Because it returns true even when `answer`
// sets nothing, a test can tell an empty answer from a request nobody took.
request_handler answering(std::function<void(holder_ptr&, holder_ptr&)> answer) {
  return [answer](const std::string&, const const_holder_ptr&, holder_ptr& output, holder_ptr& error,
                  const routing_parameters&) {
    answer(output, error);
    return true;
  };
}

TEST(ModuleGetter, WrongChannelVersionIsRefusedAndCheckedAgain) {
  auto module = std::make_shared<fake_module>();
  // Stands in for the static flag inside GetModule, so the test starts unchecked whatever ran
  // before it.
  std::atomic<bool> checked{false};
  // The module's own version passes, then the channel's 14 is refused, and the exception leaves
  // before the flag is stored.
  EXPECT_THROW(detail::checked_module(module, checked), WrongIfcVersion);
  EXPECT_FALSE(checked.load());
  EXPECT_THROW(detail::checked_module(module, checked), WrongIfcVersion);
  EXPECT_EQ(module->channel_asked.load(), 2);  // the second call checked again
  module->channel_version = 15;
  EXPECT_EQ(detail::checked_module(module, checked), module);
  EXPECT_TRUE(checked.load());
  // The flag is already set, so the wrong version goes unnoticed and the count stays at 3: two
  // refused checks and one that passed.
  module->channel_version = 14;
  EXPECT_EQ(detail::checked_module(module, checked), module);  // checked once per process
  EXPECT_EQ(module->channel_asked.load(), 3);
}

TEST(ModuleGetter, ProcessModuleIsTheAccessorsAndPassesItsChecks) {
  const std::shared_ptr<IModule> module = GetModule();
  ASSERT_NE(module, nullptr);
  // Both calls must give the same object, which shows that the getter does not make a module per
  // call.
  EXPECT_EQ(GetModule(), module);
  EXPECT_TRUE(ModuleAccessor().IsLoaded());
  EXPECT_EQ(module->InterfaceVersion(mi::interface_tag<IModule>{}), 16u);
}

TEST(TypedRequest, SettingsReadsEndNotProcessed) {
  // No handler for these paths is registered in this test program, so the requests must fail
  // instead of returning the 5 that is passed in.
  const char* paths[] = {"app.settings.GetPropertyOrDefaultInt32", "app.settings.GetPropertyOrDefaultInt64",
                         "app.settings.GetPropertyOrDefaultString", "app.settings.GetPropertyOrDefaultStringVector",
                         "app.settings.GetPropertyOrDefaultBlob"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    try {
      SendTypedRequest<settings_input, std::int32_t>(path, {L"section", L"key", 5}, {});
      ADD_FAILURE() << "answered";
    } catch (const request_was_not_processed& e) {
      // SendTypedRequest ignores the router's bool result and does not throw this type itself, so
      // the exception has to come from the HandleRequest call. Empty routing parameters print as
      // nothing, which is why the expected text ends in a space.
      EXPECT_EQ(std::string(e.what()), std::string("Request '") + path + "' was not processed. Routing parameters: ");
    }
  }
}

TEST(TypedRequest, AnswerComesBackTyped) {
  // The cookie needs a name: as a discarded temporary it would end the registration before the
  // request below is sent.
  const auto cookie = RegisterRequestHandler("test.typed.answer", 0,
                                             CustomRequestHandler<settings_input, std::tuple<std::wstring>>(
                                                 [](const settings_input& in, std::tuple<std::wstring>& out) {
                                                   // With the input {L"s", L"k", 3} this builds "s",
                                                   // "/", "k", "=" and "3", which gives "s/k=3".
                                                   std::get<0>(out) = std::get<0>(in) + L"/" + std::get<1>(in) + L"=" +
                                                                      std::to_wstring(std::get<2>(in));
                                                 }),
                                             "typed");
  // The extra parentheses keep the macro from splitting its arguments at the comma in the template
  // argument list.
  EXPECT_EQ((SendTypedRequest<settings_input, std::tuple<std::wstring>>("test.typed.answer", {L"s", L"k", 3}, {})),
            std::tuple<std::wstring>(L"s/k=3"));
}

TEST(TypedRequest, HandlerErrorDataIsRequestError) {
  struct error_case {
    const char* name;
    bool with_output;
  };
  // The second case fixes the precedence: SendTypedRequest looks at the error before the output,
  // so error data wins over a usable answer.
  const error_case cases[] = {{"error only", false}, {"error and output", true}};
  for (const error_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so the first case's handler is gone before the second registers
    // the same path. The handler captures by reference, which holds because it does not outlive
    // the iteration.
    const auto cookie =
        RegisterRequestHandler("test.typed.error", 0, answering([&](holder_ptr& output, holder_ptr& error) {
                                 // An int is exactly the type the sender expects, so this output
                                 // would be returned as the result if the error were not tested
                                 // first.
                                 if (c.with_output) output = testing::holder_with(std::int32_t{4});
                                 error = testing::holder_with<std::string>("broken");
                               }),
                               "fails");
    try {
      SendTypedRequest<std::int32_t, std::int32_t>("test.typed.error", 1, {{"p", {1, "x"}}});
      ADD_FAILURE() << "no request_error";
    } catch (const request_error& e) {
      EXPECT_STREQ(e.what(), "Request handler failed with error.");
      EXPECT_EQ(e.path(), "test.typed.error");
      EXPECT_EQ(e.parameters(), (routing_parameters{{"p", {1, "x"}}}));
      // A failed ASSERT leaves the test here, so the next line does not dereference null.
      ASSERT_NE(serialization::data_cast<std::string>(e.error_data()), nullptr);
      EXPECT_EQ(*serialization::data_cast<std::string>(e.error_data()), "broken");
    }
  }
}

TEST(TypedRequest, MissingOrForeignOutput) {
  // The handler claims the request but sets neither output nor error, which leads to
  // no_output_data and not to request_was_not_processed.
  const auto silent = RegisterRequestHandler("test.typed.silent", 0, answering([](holder_ptr&, holder_ptr&) {}), "");
  try {
    SendTypedRequest<std::int32_t, std::int32_t>("test.typed.silent", 1, {});
    ADD_FAILURE() << "no no_output_data";
  } catch (const no_output_data& e) {
    EXPECT_STREQ(e.what(), "Request test.typed.silent: 'int' data type expected but no data returned.");
    EXPECT_EQ(e.expected_type_name(), "int");
  }
  // The answer holds a string where an int is wanted. The data_cast gives null, and the returned
  // type's name for the message is then read from the data itself.
  const auto foreign = RegisterRequestHandler(
      "test.typed.foreign", 0,
      answering([](holder_ptr& output, holder_ptr&) { output = testing::holder_with<std::string>("text"); }), "");
  try {
    SendTypedRequest<std::int32_t, std::int32_t>("test.typed.foreign", 1, {});
    ADD_FAILURE() << "no unexpected_data_type";
  } catch (const unexpected_data_type& e) {
    EXPECT_STREQ(e.what(), "Request test.typed.foreign: 'int' data type expected but 'string' returned.");
    EXPECT_EQ(e.returned_type_name(), "string");
    EXPECT_EQ(e.expected_type_name(), "int");
  }
}

TEST(TypedRequest, InputWithoutCreatorIsNotRegistered) {
  try {
    // No handler is needed for this path: the input data cannot be created, so the sender throws
    // before it reaches the router.
    SendTypedRequest<never_registered, std::int32_t>("test.typed.unregistered", {}, {{"q", {2, ""}}});
    ADD_FAILURE() << "no data_type_not_registered";
  } catch (const data_type_not_registered& e) {
    EXPECT_STREQ(e.what(),
                 "Request test.typed.unregistered: 'struct qel::event_routing::client_test::never_registered' data "
                 "type is not registered.");
    EXPECT_EQ(e.parameters(), (routing_parameters{{"q", {2, ""}}}));
  }
}

TEST(CustomRequestHandler, DeclinesForeignInputAndLeavesOutputAlone) {
  const request_handler handler =
      CustomRequestHandler<std::tuple<std::string>, std::int32_t>([](const auto&, std::int32_t& out) { out = 1; });
  // The output is filled beforehand so that a handler that clears or replaces it while declining
  // is caught.
  holder_ptr output = testing::holder_with<std::string>("untouched");
  const holder_ptr before = output;
  holder_ptr error;
  // An int64 is neither the tuple nor "json" data, so both ways of reading the input fail and the
  // handler returns false without calling the function.
  EXPECT_FALSE(handler("p", testing::holder_with(std::int64_t{3}), output, error, {}));
  EXPECT_EQ(output, before);
  EXPECT_FALSE(error);
  // The array ["x"] converts to a tuple of one string, element by position, so the same handler
  // now accepts and replaces the output.
  Json::Value json(Json::arrayValue);
  json.append("x");
  EXPECT_TRUE(handler("p", testing::holder_with(json), output, error, {}));
  ASSERT_NE(serialization::data_cast<std::int32_t>(output), nullptr);
  EXPECT_EQ(*serialization::data_cast<std::int32_t>(output), 1);
}

TEST(CustomRequestHandler, OutputWithoutCreatorIsNotRegistered) {
  const request_handler handler =
      CustomRequestHandler<std::int32_t, never_registered>([](const std::int32_t&, never_registered&) {});
  holder_ptr output;
  holder_ptr error;
  try {
    // Called directly, without a router, so the exception seen is the handler's own and the path
    // in its text is the argument given here.
    handler("p.q", testing::holder_with(std::int32_t{1}), output, error, {});
    ADD_FAILURE() << "answered";
  } catch (const data_type_not_registered& e) {
    EXPECT_STREQ(
        e.what(),
        "Request p.q: 'struct qel::event_routing::client_test::never_registered' data type is not registered.");
  }
  // The handler assigns the output only after the new data has been made, so a failed creation
  // leaves it empty.
  EXPECT_FALSE(output);
}

TEST(EventAdapters, CustomEventHandlerTakesItsTupleDirectlyOrAsJson) {
  using pair_tuple = std::tuple<std::string, std::int32_t>;
  // No typed request is sent for this tuple, so the test does the registration that
  // SendTypedRequest would do for its input and output types.
  detail::register_data_type<pair_tuple>();
  std::vector<std::string> calls;
  const event_async_handler handler = CustomEventHandler<pair_tuple>(
      [&](const std::string& text, std::int32_t number) { calls.push_back(text + ":" + std::to_string(number)); });
  Json::Value json(Json::arrayValue);
  json.append("from json");
  json.append(7);
  // The array ["from json", 7] is unpacked into the two parameters and recorded as "from json:7".
  handler("e", testing::holder_with(json), {});
  handler("e", testing::holder_with(pair_tuple("direct", 2)), {});
  // The last three events must be dropped without a call or an exception: data of another type,
  // JSON that is not an array, and no data at all.
  handler("e", testing::holder_with<std::string>("ignored"), {});
  handler("e", testing::holder_with(Json::Value("not a tuple")), {});
  handler("e", nullptr, {});
  EXPECT_EQ(calls, (std::vector<std::string>{"from json:7", "direct:2"}));
}

TEST(EventAdapters, WStringEventHandlerTakesWideOrUtf8Text) {
  std::vector<std::wstring> calls;
  const event_async_handler handler = WStringEventHandler([&](const std::wstring& text) { calls.push_back(text); });
  handler("e", testing::holder_with<std::wstring>(L"wide"), {});
  // The bytes c3 af are the UTF-8 form of U+00EF, so six bytes become the five wide characters
  // compared below.
  handler("e", testing::holder_with<std::string>("na\xc3\xafve"), {});
  handler("e", testing::holder_with(std::int32_t{1}), {});
  EXPECT_EQ(calls, (std::vector<std::wstring>{L"wide", L"na\u00efve"}));
}

TEST(Registration, EmptyDescriptionNamesTheModuleFile) {
  // On Linux this link resolves to the running executable, the binary that makes the registration.
  // The expected description therefore holds its full path.
  const std::string executable = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(DefaultHandlerDescription(""), "Module: " + executable);
  EXPECT_EQ(DefaultHandlerDescription("mine"), "mine");
  // The description is left out here, so the default has to be filled in on the way to the router.
  const auto cookie = RegisterRequestHandler("test.described", 0, answering([](holder_ptr&, holder_ptr&) {}));
  bool found = false;
  // The router belongs to the whole process and may list other handlers, so the entry is picked by
  // its path and not by position or count.
  for (const auto& [path, description] : GetModule()->GetRequestRouting()->EnumerateHandlers()) {
    if (path == "test.described") found = description == "Module: " + executable;
  }
  EXPECT_TRUE(found);
}

TEST(Forwarders, SnowballAndEventReachTheProcessModule) {
  std::vector<std::string> calls;
  // Both handlers append to `calls`, so the final comparison proves the order of the two
  // dispatches as well as their arrival.
  const auto snowball = RegisterSnowballHandler(
      "test.forward.snowball",
      [&](const std::string& path, const const_holder_ptr&, holder_ptr& output, holder_ptr&,
          const routing_parameters&) {
        calls.push_back(path);
        output = testing::holder_with<std::string>("rolled");
      },
      "snowball");
  holder_ptr output;
  holder_ptr error;
  SendSnowball("test.forward.snowball", nullptr, output, error, {});
  EXPECT_NE(serialization::data_cast<std::string>(output), nullptr);
  // Only a synchronous handler is given, with no task queue and no asynchronous one. The
  // comparison below does not wait, so it depends on this handler having run before BroadcastEvent
  // returns.
  const auto event = RegisterEventHandler(
      GetModule()->GetEventRouting(), nullptr, "test.forward.event",
      [&](const std::string& path, const const_holder_ptr&, const routing_parameters&) {
        calls.push_back(path);
        return false;
      },
      nullptr, "event");
  BroadcastEvent("test.forward.event", nullptr, {}, nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"test.forward.snowball", "test.forward.event"}));
}

// Event routing never links the RPC bridge: a program without the bridge has no RPC module, and
// the senders over its endpoint say so (with the bridge linked and no endpoint they report the
// missing endpoint, see the bridge's module tests).
TEST(GenericEventSender, WithoutTheBridgeThereIsNoRpcModule) {
  // The second attempt shows that a failed construction leaves nothing behind that would change
  // the next result.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    try {
      rpc::GenericEventSender sender;
      ADD_FAILURE() << "made";
    } catch (const exceptions::error& e) {
      EXPECT_STREQ(e.what(), "qel::event_routing::rpc: The RPC bridge is not part of this program.");
    }
  }
  // The getter has to fail in the same way when it is called directly, without a sender being
  // constructed.
  EXPECT_THROW(rpc::GetRpcModule(), exceptions::error);
}

}  // namespace
}  // namespace qel::event_routing::client_test
