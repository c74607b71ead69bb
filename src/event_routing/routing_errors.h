// The errors of event routing, and the check that turns an unanswered request into one. Each
// keeps the path of the failed operation and, except remote_exception, a copy of its routing
// parameters. The kind word ("Request", "Event") is given by the code that throws.
#pragma once

#include <memory>
#include <string>

#include "event_routing/remote/remote_exception_data.h"
#include "event_routing/routing_parameters.h"
#include "root/exceptions.h"
#include "serialization/data.h"

namespace qel::event_routing {

namespace detail {
class routed_error : public exceptions::error {
 public:
  ~routed_error() override;
  const std::string& path() const noexcept { return path_; }
  const routing_parameters& parameters() const noexcept { return parameters_; }

 protected:
  routed_error(std::string message, exceptions::detail::origin_tag origin, std::string path,
               routing_parameters parameters);

 private:
  std::string path_;
  routing_parameters parameters_;
};
}  // namespace detail

// "<kind> <path>: '<type>' data type is not registered."
class data_type_not_registered : public detail::routed_error {
 public:
  [[gnu::noinline]] data_type_not_registered(const std::string& kind, const std::string& path,
                                             const routing_parameters& parameters, const std::string& type_name);
  ~data_type_not_registered() override;
  const std::string& type_name() const noexcept { return type_name_; }

 private:
  std::string type_name_;
};

// "<kind> <path>: '<expected>' data type expected but no data returned."
class no_output_data : public detail::routed_error {
 public:
  [[gnu::noinline]] no_output_data(const std::string& kind, const std::string& path,
                                   const routing_parameters& parameters, const std::string& expected_type_name);
  ~no_output_data() override;
  const std::string& expected_type_name() const noexcept { return expected_type_name_; }

 private:
  std::string expected_type_name_;
};

// "<kind> <path>: '<expected>' data type expected but '<returned>' returned."
class unexpected_data_type : public detail::routed_error {
 public:
  [[gnu::noinline]] unexpected_data_type(const std::string& kind, const std::string& path,
                                         const routing_parameters& parameters, const std::string& returned_type_name,
                                         const std::string& expected_type_name);
  ~unexpected_data_type() override;
  const std::string& returned_type_name() const noexcept { return returned_type_name_; }
  const std::string& expected_type_name() const noexcept { return expected_type_name_; }

 private:
  std::string returned_type_name_;
  std::string expected_type_name_;
};

// "Request handler failed with error."; keeps the error data the handler set.
class request_error : public detail::routed_error {
 public:
  [[gnu::noinline]] request_error(const std::string& path, const routing_parameters& parameters,
                                  std::shared_ptr<serialization::IDataHolder> error_data);
  ~request_error() override;
  const std::shared_ptr<serialization::IDataHolder>& error_data() const noexcept { return error_data_; }

 private:
  std::shared_ptr<serialization::IDataHolder> error_data_;
};

// A request that no handler answered; the message is made by CheckRequestProcessed.
class request_was_not_processed : public detail::routed_error {
 public:
  [[gnu::noinline]] request_was_not_processed(const std::string& message, const std::string& path,
                                              const routing_parameters& parameters);
  ~request_was_not_processed() override;
};

// Two handlers of one level both claimed a request; the message names both, the first claimer first.
class multiple_request_handlers : public detail::routed_error {
 public:
  [[gnu::noinline]] multiple_request_handlers(const std::string& path, const routing_parameters& parameters,
                                              const std::string& message);
  ~multiple_request_handlers() override;
};

// A peer answered with an error description: the message and the code are the top record's.
// `endpoint` names the local endpoint that sent the message; `other_endpoint` is the other name
// the RPC bridge passes.
class remote_exception : public exceptions::error {
 public:
  [[gnu::noinline]] remote_exception(const std::string& path, const std::wstring& endpoint,
                                     const std::wstring& other_endpoint, const std::string& kind,
                                     const remote_exception_data& data);
  ~remote_exception() override;
  const std::string& path() const noexcept { return path_; }
  const std::wstring& endpoint() const noexcept { return endpoint_; }
  const std::wstring& other_endpoint() const noexcept { return other_endpoint_; }
  const std::string& kind() const noexcept { return kind_; }
  const remote_exception_data& data() const noexcept { return data_; }

 private:
  std::string path_;
  std::wstring endpoint_;
  std::wstring other_endpoint_;
  std::string kind_;
  remote_exception_data data_;
};

// A request or snowball call to another process that ran out of time: "<kind> <path> sent to
// '<target>' timed out.", code 1460 (ERROR_TIMEOUT). `target` is the target's connection name.
class send_timed_out : public exceptions::error {
 public:
  [[gnu::noinline]] send_timed_out(const std::string& kind, const std::string& path, const std::wstring& target);
  ~send_timed_out() override;
  const std::string& path() const noexcept { return path_; }
  const std::wstring& target() const noexcept { return target_; }

 private:
  std::string path_;
  std::wstring target_;
};

// After a dispatch: with "supress_not_processed_exception" present, whether it was handled;
// otherwise a handled request gives true unless the error holder carries data, and an unhandled
// one throws request_was_not_processed "Request '<path>' was not processed. Routing parameters:
// <text form>".
bool CheckRequestProcessed(const std::string& path, const routing_parameters& parameters, bool handled,
                           const std::shared_ptr<serialization::IDataHolder>& error_data);

}  // namespace qel::event_routing
