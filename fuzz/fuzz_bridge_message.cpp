// Messages the page posts to the bridge (untrusted JSON text), decoded into a call and,
// for the native fetch, into the request and the headers that would be sent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/bridge/bridge_protocol.hpp"
#include "core/fetch/fetch_headers.hpp"
#include "core/fetch/fetch_request.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace corvane;

// Feeds each input to the bridge decoder and aborts when the outcome breaks a promised property. A
// refused message is a normal result as long as it carries an error text. An accepted call has its
// fields checked, then its arguments go through the argument readers and the fetch decoder.
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

void check_fetch_arguments(const nlohmann::json& arguments) {
  const auto decoded = decode_fetch_request(arguments);
  FUZZ_CHECK(decoded || !decoded.error().empty(), "fetch decode: an error without a text");
  if (!decoded) return;
  const FetchRequest& request = *decoded;
  FUZZ_CHECK(!request.method.empty(), "fetch decode: empty method");
  FUZZ_CHECK(!request.url.empty(), "fetch decode: empty url");
  FUZZ_CHECK(!request.body || !request.body->empty(), "fetch decode: an empty body is no body");
  FUZZ_CHECK(!(request.body && (request.method == "GET" || request.method == "HEAD")), "fetch decode: GET with a body");

  // A URL the decoder accepted may still have no canonical form, which is not a finding. When
  // there is one, canonicalising it again must change nothing.
  if (const auto canonical = canonical_http_url(request.url)) {
    FUZZ_CHECK(canonical->starts_with("http://") || canonical->starts_with("https://"),
               "canonical url of another scheme");
    FUZZ_CHECK(canonical_http_url(*canonical) == canonical, "canonical url is not stable");
  }
  const auto normalized = normalize_fetch_headers(request.headers, "CorvaneHub/0.3.0");
  FUZZ_CHECK(normalized || !normalized.error().empty(), "header normalisation: an error without a text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input isn't null-terminated and may contain zero bytes, so its length has to travel with
  // it.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto result = decode_bridge_message(text);
  FUZZ_CHECK(result || !result.error().empty(), "decode: an error without a text");
  if (!result) return 0;

  const BridgeCall& call = *result;
  // The limit is 2^53 - 1 = 9007199254740991. Above it a double can't represent every integer, so
  // two different ids could become the same number in the page.
  FUZZ_CHECK(call.id <= kMaxSafeInteger, "call id beyond what a page number holds");
  FUZZ_CHECK(call.command == call.module + "|" + call.operation, "command is not module|operation");
  FUZZ_CHECK(!call.module.empty() && !call.operation.empty(), "empty module or operation");
  FUZZ_CHECK(call.command.size() <= kMaxCommandNameBytes, "command name over its limit");
  FUZZ_CHECK(call.arguments.is_object(), "arguments are not an object");

  // Every argument reader must cope with whatever the page sent.
  for (const auto& [key, value] : call.arguments.items()) {
    (void)value;
    (void)string_argument(call.arguments, key);
    (void)id_argument(call.arguments, key);
  }
  // Runs whatever command the call names, so the fetch decoder also sees arguments meant for other
  // operations.
  check_fetch_arguments(call.arguments);
  return 0;
}
