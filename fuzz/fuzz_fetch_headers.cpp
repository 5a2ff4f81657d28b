// Header normalisation of the native fetch (headers from the page) and redirect planning
// (Location from the server). Input layout, read with FuzzedDataProvider: a mode byte,
// then header pairs, or the request URL, status and Location of one redirect.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/fetch/fetch_headers.hpp"
#include "core/fetch/fetch_request.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace corvane;

// Uses one bit of the input to choose between two independent checks, each of which builds its
// arguments from the remaining bytes, calls the fetch code and aborts on a broken property. A
// refusal with a text ends either check normally. The order of the reads from the data provider is
// part of the input format: changing it gives saved inputs another meaning.
constexpr std::string_view kUserAgent = "CorvaneHub/0.3.0";

bool is_lower_token(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool has_control_char(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // without this cast. Tab is the one character below 0x20 that is let through.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7F;
  });
}

std::size_t count_named(const HeaderList& headers, std::string_view name) {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const HeaderPair& h) { return h.first == name; }));
}

// Yields 0 to 12 pairs, fewer when the data runs out. Names may be empty, repeated or malformed,
// as nothing is filtered here.
HeaderList consume_headers(FuzzedDataProvider& input) {
  HeaderList headers;
  const std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, 12);
  for (std::size_t i = 0; i < count && input.remaining_bytes() > 0; ++i) {
    std::string name = input.ConsumeRandomLengthString(64);
    std::string value = input.ConsumeRandomLengthString(256);
    headers.emplace_back(std::move(name), std::move(value));
  }
  return headers;
}

void check_normalisation(FuzzedDataProvider& input) {
  const HeaderList caller = consume_headers(input);
  const auto result = normalize_fetch_headers(caller, kUserAgent);
  if (!result) {
    FUZZ_CHECK(!result.error().empty(), "a refusal without a text");
    return;
  }
  const HeaderList& headers = *result;
  for (const auto& [name, value] : headers) {
    FUZZ_CHECK(is_lower_token(name), "a sent header name is not a lower-case token");
    FUZZ_CHECK(!has_control_char(value), "a sent header value holds a control character");
    FUZZ_CHECK(
        value.empty() || (value.front() != ' ' && value.front() != '\t' && value.back() != ' ' && value.back() != '\t'),
        "a sent header value is not trimmed");
    // Origin is left out here because the result must contain it; its count and its value are
    // checked separately below.
    if (name != "origin") FUZZ_CHECK(!is_forbidden_request_header(name, value), "a forbidden header is sent");
  }
  FUZZ_CHECK(count_named(headers, "origin") == 1, "origin must be sent exactly once");
  FUZZ_CHECK(count_named(headers, "user-agent") >= 1, "no user-agent");
  FUZZ_CHECK(count_named(headers, "accept") >= 1, "no accept");
  for (const auto& h : headers) {
    if (h.first == "origin") FUZZ_CHECK(h.second == "null", "origin is not \"null\"");
  }
  std::size_t allowed_from_caller = 0;
  for (const auto& [name, value] : caller) {
    if (!is_forbidden_request_header(name, value)) ++allowed_from_caller;
  }
  // The extra one is the origin header. If the caller passes three permitted pairs, at least four
  // must come out; a permitted name given twice counts twice, so merging duplicates would also
  // trip this.
  FUZZ_CHECK(headers.size() >= allowed_from_caller + 1, "a permitted header was dropped");
}

void check_redirect(FuzzedDataProvider& input) {
  FetchRequest current;
  current.method = input.PickValueInArray({"GET", "POST", "HEAD", "PUT", "DELETE"});
  current.url = input.ConsumeRandomLengthString(512);
  // Fixed headers, so that every redirect starts with a content-type whose removal can be checked
  // below.
  current.headers = {{"authorization", "Bearer t"}, {"content-type", "application/json"}};
  if (current.method != "GET" && current.method != "HEAD") current.body = "{}";
  const long status = input.PickValueInArray({301L, 302L, 303L, 307L, 308L});
  // Takes all that is left, so it has to be the last read.
  const std::string location = input.ConsumeRemainingBytesAsString();

  const auto step = plan_redirect(current, status, location);
  FUZZ_CHECK(step || !step.error().empty(), "redirect: an error without a text");
  if (!step) return;
  const FetchRequest& next = *step;
  const auto canonical = canonical_http_url(next.url);
  FUZZ_CHECK(canonical.has_value(), "a redirect to a URL that does not parse");
  FUZZ_CHECK(*canonical == next.url, "a redirect to a URL that is not canonical");
  // For example, a POST with body "{}" that is redirected as a GET must arrive without the body.
  // The next check also wants content-type gone after any change of method; if the method stays,
  // neither check demands anything.
  if (next.method == "GET" && current.method != "GET") FUZZ_CHECK(!next.body, "a body kept on a change to GET");
  if (next.method != current.method) FUZZ_CHECK(count_named(next.headers, "content-type") == 0, "body header kept");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // An empty input gives false here and so goes to the redirect check with an empty URL and
  // Location.
  if (input.ConsumeBool()) {
    check_normalisation(input);
  } else {
    check_redirect(input);
  }
  return 0;
}
