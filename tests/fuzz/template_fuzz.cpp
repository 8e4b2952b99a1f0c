// Fuzz target: template loading and rendering over arbitrary template text
// and a short script of value and block operations.
//
// Input: the template text, then zero or more operations, each introduced by
// a 0 byte. The first byte of an operation picks it (SetValue, SetBlockValue,
// AppendBlock, Render); the rest is "name=value" (or the block name).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zor/app/template_engine.h"

namespace {

// Rows, block bodies and values that hold placeholders of names replaced
// later are expanded again, so a page can grow with the product of their
// placeholder counts. That is how the engine is meant to nest the texts a
// program gives it; the budget on placeholders and rows keeps the fuzzed
// pages small enough to check.
constexpr int kMaxOperations = 64;
constexpr size_t kMaxBraces = 12;
constexpr int kMaxAppends = 8;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), data ? size : 0);
  size_t braces = 0;
  for (char c : input) braces += c == '{';
  if (braces > kMaxBraces) return 0;
  size_t at = input.find('\0');
  const std::string_view text = input.substr(0, at);

  zor::TTemplate page;
  page.LoadTemplate(text);
  Check(page.TemplateText().size() <= text.size());
  const bool extracted_nothing = page.TemplateText() == text;

  int operations = 0, appends = 0;
  bool changed = false;
  while (at != std::string_view::npos && at + 1 < input.size() && operations < kMaxOperations) {
    const size_t next = input.find('\0', at + 1);
    std::string_view op =
        input.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
    at = next;
    if (op.empty()) continue;
    ++operations;
    const unsigned kind = static_cast<unsigned char>(op[0]) % 4;
    op.remove_prefix(1);
    const size_t eq = op.find('=');
    const std::string_view name = op.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : op.substr(eq + 1);
    if (kind == 2 && ++appends > kMaxAppends) continue;
    switch (kind) {
      case 0:
        page.SetValue(std::string(name), std::string(value));
        changed = true;
        break;
      case 1:
        page.SetBlockValue(std::string(name), std::string(value));
        break;
      case 2:
        page.AppendBlock(name);
        changed = true;
        break;
      case 3:
        Check(page.Render() == page.Render());
        break;
    }
  }
  const std::string rendered = page.Render();
  if (!changed) Check(rendered == page.TemplateText());
  if (extracted_nothing && !changed) Check(rendered == text);
  return 0;
}
