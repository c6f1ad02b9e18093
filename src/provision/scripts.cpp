// The shell scripts sent to the server: the files of scripts/, built into the
// library, and their rendering with the values of one run.
#include <stdexcept>

#include "provision/state.hpp"

namespace provision {

// Looks up the text of a named built-in script in a table of name/text pairs, then renders it for
// one run. Lines between "#@if NAME" and "#@end" are kept or dropped according to the requested
// sections, and each "@NAME@" placeholder is replaced by its value from the variables map.
// renderScript first checks that every requested section exists in the text. It then walks the
// text line by line, keeping one flag for whether it is inside a section. script() joins the
// lookup and the rendering. An unknown script, a missing value, an unknown section or an
// unbalanced marker throws std::logic_error.
const std::pair<std::string_view, std::string_view>* embeddedTable(size_t& n);

// Searches the table linearly and returns the first entry whose name matches, so a later entry
// with the same name is never returned.
std::string_view scriptText(std::string_view name) {
  size_t n = 0;
  const auto* t = embeddedTable(n);
  for (size_t i = 0; i < n; i++)
    if (t[i].first == name) return t[i].second;
  throw std::logic_error("no embedded script " + std::string(name));
}

namespace {

// These are the characters allowed after the first one in a placeholder name; placeholderAt
// separately requires that the first one be an upper-case letter.
bool placeholderChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Returns a reference into vars, valid as long as vars is. A placeholder with no entry throws
// instead of rendering as empty text.
const std::string& value(const ScriptVars& vars, const std::string& name, std::string_view script) {
  auto it = vars.find(name);
  if (it == vars.end()) throw std::logic_error("script " + std::string(script) + ": no value for @" + name + "@");
  return it->second;
}

// The length of the name of a placeholder that starts at text[at] ('@'), or 0.
size_t placeholderAt(std::string_view text, size_t at) {
  size_t i = at + 1;
  if (i >= text.size() || text[i] < 'A' || text[i] > 'Z') return 0;
  while (i < text.size() && placeholderChar(text[i])) i++;
  // For "@AB_1@ x" at 0, i moves past A, B, _ and 1 to the '@' at 5, giving 5-0-1 = 4. "@ab@",
  // "@1@" or an '@' with no closing '@' give 0, so the caller copies that '@' as plain text.
  return i < text.size() && text[i] == '@' ? i - at - 1 : 0;
}

}  // namespace

std::string renderScript(std::string_view name, std::string_view text, const ScriptVars& vars,
                         const std::set<std::string>& sections) {
  // Checked before rendering, so a misspelt section fails even when it would only have removed
  // lines. The marker must be followed by '\n', so a marker on a last line without a line end is
  // not found here.
  for (const auto& s : sections)
    if (text.find("#@if " + s + "\n") == std::string_view::npos)
      throw std::logic_error("script " + std::string(name) + ": no section " + s);
  std::string out;
  bool inSection = false, keep = true;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, end - pos);
    // content drops the trailing '\n' for the marker and whole-line checks, while line keeps it so
    // that inline substitution copies the line end too.
    std::string_view content = line.substr(0, nl == std::string_view::npos ? line.size() : line.size() - 1);
    pos = end;
    if (content.starts_with("#@if ")) {
      if (inSection) throw std::logic_error("script " + std::string(name) + ": section inside a section");
      inSection = true;
      // A section whose name was not requested is skipped up to its #@end. Nesting is refused, so
      // one flag is enough to track the state.
      keep = sections.count(std::string(content.substr(5))) > 0;
      continue;
    }
    if (content == "#@end") {
      if (!inSection) throw std::logic_error("script " + std::string(name) + ": #@end outside a section");
      inSection = false;
      keep = true;
      continue;
    }
    if (!keep) continue;
    // A line that is only a placeholder takes a block of lines that brings
    // its own line ends.
    if (content.size() > 2 && content[0] == '@' && placeholderAt(content, 0) == content.size() - 2) {
      out += value(vars, std::string(content.substr(1, content.size() - 2)), name);
      continue;
    }
    for (size_t i = 0; i < line.size(); i++) {
      size_t len = line[i] == '@' ? placeholderAt(line, i) : 0;
      if (len == 0) {
        out += line[i];
        continue;
      }
      out += value(vars, std::string(line.substr(i + 1, len)), name);
      // Skips the name and the closing '@'; the loop's i++ then moves past that '@'. For "x@A@y",
      // at i=1 len is 1, i becomes 3, and the next pass copies 'y'.
      i += len + 1;
    }
  }
  if (inSection) throw std::logic_error("script " + std::string(name) + ": section without #@end");
  return out;
}

std::string script(std::string_view name, const ScriptVars& vars, const std::set<std::string>& sections) {
  return renderScript(name, scriptText(name), vars, sections);
}

}  // namespace provision
