/*
 * Builds the exceptions raised when routing a request or event goes wrong, and settles what a
 * finished dispatch means for its caller. The classes that keep routing parameters go through
 * routed_error, which gives them the common code -1; remote_exception and send_timed_out derive
 * from exceptions::error directly and carry codes of their own. Constructors compose or forward
 * the whole message, so the text is fixed when the object is made. CheckRequestProcessed runs
 * after a dispatch, since it needs both the handled flag and the error holder.
 */
#include "event_routing/routing_errors.h"

#include <utility>

#include "root/text.h"

namespace qel::event_routing {

namespace detail {
// The origin comes in as an argument because QEL_RETURN_ADDRESS has to be expanded in the concrete
// constructors, which the header marks noinline; expanded here it would describe a call from one
// of those constructors.
routed_error::routed_error(std::string message, exceptions::detail::origin_tag origin, std::string path,
                           routing_parameters parameters)
    : exceptions::error(-1, std::move(message), origin), path_(std::move(path)), parameters_(std::move(parameters)) {}
routed_error::~routed_error() = default;
}  // namespace detail

data_type_not_registered::data_type_not_registered(const std::string& kind, const std::string& path,
                                                   const routing_parameters& parameters, const std::string& type_name)
    : routed_error(kind + " " + path + ": '" + type_name + "' data type is not registered.", QEL_RETURN_ADDRESS(), path,
                   parameters),
      type_name_(type_name) {}
data_type_not_registered::~data_type_not_registered() = default;

no_output_data::no_output_data(const std::string& kind, const std::string& path, const routing_parameters& parameters,
                               const std::string& expected_type_name)
    : routed_error(kind + " " + path + ": '" + expected_type_name + "' data type expected but no data returned.",
                   QEL_RETURN_ADDRESS(), path, parameters),
      expected_type_name_(expected_type_name) {}
no_output_data::~no_output_data() = default;

// The returned type comes before the expected one in the arguments, but after it in the message:
// ("A", "B") reads "'B' data type expected but 'A' returned."
unexpected_data_type::unexpected_data_type(const std::string& kind, const std::string& path,
                                           const routing_parameters& parameters, const std::string& returned_type_name,
                                           const std::string& expected_type_name)
    : routed_error(kind + " " + path + ": '" + expected_type_name + "' data type expected but '" + returned_type_name +
                       "' returned.",
                   QEL_RETURN_ADDRESS(), path, parameters),
      returned_type_name_(returned_type_name),
      expected_type_name_(expected_type_name) {}
unexpected_data_type::~unexpected_data_type() = default;

multiple_request_handlers::multiple_request_handlers(const std::string& path, const routing_parameters& parameters,
                                                     const std::string& message)
    : routed_error(message, QEL_RETURN_ADDRESS(), path, parameters) {}
multiple_request_handlers::~multiple_request_handlers() = default;

// Shares ownership of the holder instead of copying its data, so copies of the exception all refer
// to the same error data.
request_error::request_error(const std::string& path, const routing_parameters& parameters,
                             std::shared_ptr<serialization::IDataHolder> error_data)
    : routed_error("Request handler failed with error.", QEL_RETURN_ADDRESS(), path, parameters),
      error_data_(std::move(error_data)) {}
request_error::~request_error() = default;

request_was_not_processed::request_was_not_processed(const std::string& message, const std::string& path,
                                                     const routing_parameters& parameters)
    : routed_error(message, QEL_RETURN_ADDRESS(), path, parameters) {}
request_was_not_processed::~request_was_not_processed() = default;

remote_exception::remote_exception(const std::string& path, const std::wstring& endpoint,
                                   const std::wstring& other_endpoint, const std::string& kind,
                                   const remote_exception_data& data)
    : exceptions::error(data.code, data.message, QEL_RETURN_ADDRESS()),
      path_(path),
      endpoint_(endpoint),
      other_endpoint_(other_endpoint),
      kind_(kind),
      data_(data) {}
remote_exception::~remote_exception() = default;

// Only the message gets the narrowed target; target() still returns the wide name unchanged.
send_timed_out::send_timed_out(const std::string& kind, const std::string& path, const std::wstring& target)
    : exceptions::error(1460, kind + " " + path + " sent to '" + root::to_narrow(target) + "' timed out.",
                        QEL_RETURN_ADDRESS()),
      path_(path),
      target_(target) {}
send_timed_out::~send_timed_out() = default;

// False has two meanings: without suppression, a handler ran and set error data; with suppression,
// nothing handled the request.
bool CheckRequestProcessed(const std::string& path, const routing_parameters& parameters, bool handled,
                           const std::shared_ptr<serialization::IDataHolder>& error_data) {
  // Only the presence of the key counts, so an entry with number 0 and empty text suppresses too.
  const bool suppressed = parameters.contains(parameter_names::suppress_not_processed_exception);
  // Under suppression a handled request gives true even when the holder carries data, so the
  // result alone does not reveal a handler's error.
  if (handled) return suppressed || !error_data || error_data->GetData() == nullptr;
  if (suppressed) return false;
  throw request_was_not_processed(
      "Request '" + path + "' was not processed. Routing parameters: " + detail::RoutingParametersToText(parameters),
      path, parameters);
}

}  // namespace qel::event_routing
