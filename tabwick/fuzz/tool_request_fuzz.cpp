// Fuzzes the MCP clients' ToolRequest decoder, both the object and the array form: no input
// crashes it, hangs it or takes it past its depth limit, a refusal points inside the input, and
// what it accepts survives the trip the host gives it (into a "tool_request" message and back).
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "main.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  tabwick::ToolRequest request;
  json::ReadError error;
  if (!tabwick::decode_tool_request(body, request, error)) {
    fuzz::check_refusal(body, error);
    return 0;
  }
  tabwick::Message forwarded{"tool_request",
                             {{"method", request.method}, {"params", request.params}}};
  std::string encoded = tabwick::encode_message(forwarded);
  tabwick::Message at_browser;
  fuzz::require(tabwick::decode_message(encoded, at_browser, error),
                "the forwarded request decodes");
  fuzz::require(at_browser.data == forwarded.data, "the request reaches the browser unchanged");
  fuzz::require(encoded.starts_with(R"({"type":"tool_request","method":)"),
                "type and method first");
  return 0;
}
