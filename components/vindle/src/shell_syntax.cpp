#include "shell_syntax.hpp"

#include <time.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "zelto/common/text.hpp"

extern "C" const TSLanguage* tree_sitter_bash(void);

namespace zelto::components::detail {

namespace {

// Parse trees are walked recursively; deeper nesting than this (only crafted input gets
// there) is left out and the script marked truncated, so the walk's stack stays small.
constexpr int kMaxWalkDepth = 200;

// A parse that needs more of the scanning thread's CPU time than this is abandoned (a
// megabyte of ordinary commands parses in a small fraction of it). The budget is CPU time, not
// the wall clock, so a busy machine makes a scan slower but never changes its result.
// Tree-sitter only knows a wall-clock timeout, so it parses in short slices, resuming where it
// stopped, and the budget is checked between slices; the number of slices is bounded too, so a
// parse that makes no progress still ends.
constexpr double kParseBudgetSeconds = 2.0;
constexpr std::uint64_t kParseSliceMicros = 50'000;
constexpr int kMaxParseSlices = 800;

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Marks where an unquoted $IFS splits a word, the way the shell would split it.
constexpr char kFieldSplit = '\x1f';

bool is(TSNode node, const char* type) {
  return std::strcmp(ts_node_type(node), type) == 0;
}

bool is_error(TSNode node) {
  return is(node, "ERROR");
}

// Calls `visit(child, field)` for each child, through a cursor: ts_node_child(i) walks from
// the first child on each call, which would be quadratic on a long script.
void for_each_child(TSNode node, const std::function<void(TSNode, const char*)>& visit) {
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      visit(ts_tree_cursor_current_node(&cursor), ts_tree_cursor_current_field_name(&cursor));
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string decode_ansi_c(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 >= body.size()) {
      out += body[i];
      continue;
    }
    const char c = body[++i];
    switch (c) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'e':
      case 'E':
        out += '\x1b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case 'c':
        if (i + 1 < body.size()) out += static_cast<char>(body[++i] & 0x1F);
        break;
      case 'x':
      case 'u':
      case 'U': {
        const std::size_t max = c == 'x' ? 2 : c == 'u' ? 4 : 8;
        unsigned long value = 0;
        std::size_t n = 0;
        while (n < max && i + 1 < body.size() && hex_value(body[i + 1]) >= 0) {
          value = value * 16 + static_cast<unsigned long>(hex_value(body[++i]));
          ++n;
        }
        if (n == 0) {
          out += '\\';
          out += c;
        } else if (c == 'x') {
          out += static_cast<char>(value);
        } else {
          common::append_utf8(out, static_cast<char32_t>(value));
        }
        break;
      }
      default:
        if (c >= '0' && c <= '7') {
          unsigned value = static_cast<unsigned>(c - '0');
          for (int n = 1; n < 3 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7';
               ++n) {
            value = value * 8 + static_cast<unsigned>(body[++i] - '0');
          }
          out += static_cast<char>(value & 0xFF);
        } else {
          out += c;  // \\ \' \" \? and anything else stand for themselves
        }
    }
  }
  return out;
}

namespace {

// Unquoted text: a backslash quotes the next character.
std::string unescape_unquoted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      ++i;
      if (text[i] == '\n') continue;
    }
    out += text[i];
  }
  return out;
}

// Inside double quotes a backslash only quotes $ ` " \ and a line break.
std::string unescape_double_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && std::strchr("$`\"\\\n", text[i + 1]) != nullptr) {
      ++i;
      if (text[i] == '\n') continue;
    }
    out += text[i];
  }
  return out;
}

struct Context {
  std::vector<Redirect> redirects;  // from enclosing statements
  int pipeline = -1;
  int position = 0;
  int substitution = -1;
  bool in_loop = false;
  // For the last simple command of a redirected statement (the one ending at `last_command_end`):
  // words the grammar put after the statement's redirect targets (`nc 2>/dev/null HOST PORT`:
  // HOST and PORT are the command's own), where the statement's text ends, and the end of a
  // last word that is really the descriptor of the redirect after it (`sh 0</tmp/p`).
  std::uint32_t last_command_end = 0;
  std::shared_ptr<const std::vector<Word>> trailing_words;  // shared: contexts are copied often
  std::uint32_t statement_end = 0;
  std::uint32_t descriptor_word_end = 0;
};

class Walker {
 public:
  Walker(std::string_view source, Script& script) : src_(source), script_(script) {}

  void visit(TSNode node, const Context& ctx) {
    if (!enter()) return;
    if (is_error(node) || ts_node_is_missing(node)) script_.syntax_errors = true;
    const char* type = ts_node_type(node);
    if (is(node, "command")) {
      command(node, ctx);
    } else if (is(node, "command_name")) {
      // Error recovery can leave a command's name without its command ({rm,-rf,/}).
      Command c;
      c.source = std::string(text(node));
      c.redirects = ctx.redirects;
      Word name;
      for_each_child(node, [&](TSNode part, const char*) {
        if (ts_node_is_named(part)) append(name, resolve(part, ctx));
      });
      c.words.push_back(std::move(name));
      split_fields(c);
      if (!c.words.empty()) {
        expand_brace_list(node, c);
        push(std::move(c), ctx);
      }
    } else if (is(node, "redirected_statement")) {
      redirected(node, ctx);
    } else if (is(node, "pipeline")) {
      pipeline(node, ctx);
    } else if (is(node, "variable_assignment")) {
      assignment(node, ctx, false);
    } else if (is(node, "declaration_command") || is(node, "unset_command")) {
      declaration(node, ctx);
    } else if (is(node, "function_definition")) {
      function(node, ctx);
    } else if (is(node, "comment")) {
      std::string_view t = text(node);
      // A banner of #s is one comment, not comments nested in comments.
      while (!t.empty() && t.front() == '#') t.remove_prefix(1);
      if (t.find_first_not_of(" \t#") != std::string_view::npos) script_.comments.emplace_back(t);
    } else if (is(node, "while_statement") || is(node, "for_statement") ||
               is(node, "c_style_for_statement")) {
      Context inner = ctx;
      inner.in_loop = true;
      children(node, inner);
    } else if (is_word_like(node)) {
      resolve(node, ctx);  // registers the substitutions inside (for lists, case words, tests)
    } else if (std::strstr(type, "_redirect") != nullptr) {
      redirect(node, ctx);  // a redirect the grammar left on its own: its substitutions still run
    } else {
      children(node, ctx);
    }
    leave();
  }

 private:
  std::string_view src_;
  Script& script_;
  std::unordered_map<std::string, std::string> variables_;
  std::unordered_map<std::string, std::string> aliases_;
  // Arrays assigned in the script with words known before it runs: x=(a b c).
  std::unordered_map<std::string, std::vector<std::string>> arrays_;
  int depth_ = 0;
  std::vector<int> next_position_;  // per pipeline

  bool enter() {
    if (++depth_ > kMaxWalkDepth) {
      script_.truncated = true;
      --depth_;
      return false;
    }
    return true;
  }
  void leave() { --depth_; }

  std::string_view text(TSNode node) const {
    const uint32_t start = ts_node_start_byte(node);
    const uint32_t end = ts_node_end_byte(node);
    if (start >= src_.size() || end < start) return {};
    return src_.substr(start, std::min<std::size_t>(end, src_.size()) - start);
  }

  static bool is_word_like(TSNode node) {
    static const char* const kTypes[] = {"word",
                                         "string",
                                         "raw_string",
                                         "ansi_c_string",
                                         "concatenation",
                                         "simple_expansion",
                                         "expansion",
                                         "command_substitution",
                                         "process_substitution",
                                         "translated_string",
                                         "arithmetic_expansion",
                                         "number",
                                         "brace_expression"};
    for (const char* t : kTypes) {
      if (is(node, t)) return true;
    }
    return false;
  }

  void children(TSNode node, const Context& ctx) {
    for_each_child(node, [&](TSNode child, const char*) {
      if (ts_node_is_named(child) || is_error(child)) visit(child, ctx);
    });
  }

  // --- words ---

  Word resolve(TSNode node, const Context& ctx, bool quoted = false) {
    Word word;
    if (!enter()) {
      word.text = std::string(text(node));
      word.dynamic = true;
      return word;
    }
    resolve_into(node, ctx, quoted, word);
    leave();
    return word;
  }

  void resolve_into(TSNode node, const Context& ctx, bool quoted, Word& word) {
    if (is(node, "word")) {
      word.text += unescape_unquoted(text(node));
    } else if (is(node, "raw_string")) {
      std::string_view t = text(node);
      if (t.size() >= 2) t = t.substr(1, t.size() - 2);
      word.text += t;
    } else if (is(node, "ansi_c_string")) {
      std::string_view t = text(node);
      if (t.size() >= 3) t = t.substr(2, t.size() - 3);
      word.text += decode_ansi_c(t);
    } else if (is(node, "string") || is(node, "translated_string")) {
      for_each_child(node, [&](TSNode child, const char*) {
        if (!ts_node_is_named(child)) return;
        if (is(child, "string_content")) {
          word.text += unescape_double_quoted(text(child));
        } else {
          Word part = resolve(child, ctx, true);
          append(word, std::move(part));
        }
      });
    } else if (is(node, "concatenation")) {
      for_each_child(node, [&](TSNode child, const char*) {
        if (ts_node_is_named(child)) {
          append(word, resolve(child, ctx, quoted));
        } else {
          word.text += unescape_unquoted(text(child));
        }
      });
    } else if (is(node, "simple_expansion") || is(node, "expansion")) {
      expansion(node, ctx, quoted, word);
    } else if (is(node, "command_substitution")) {
      const int index = substitution(node, Substitution::Kind::Command, ctx);
      word.substitutions.push_back(index);
      std::string echoed;
      if (echoed_text(index, echoed)) {
        word.text += echoed;
      } else {
        word.text += text(node);
        word.dynamic = true;
      }
    } else if (is(node, "process_substitution")) {
      const bool out = text(node).starts_with(">");
      word.substitutions.push_back(substitution(
          node, out ? Substitution::Kind::ProcessOut : Substitution::Kind::ProcessIn, ctx));
      word.text += text(node);
      word.dynamic = true;
    } else if (is(node, "arithmetic_expansion")) {
      word.text += text(node);
      word.dynamic = true;
      children(node, ctx);
    } else {
      if (is_error(node)) script_.syntax_errors = true;
      word.text += unescape_unquoted(text(node));
      for_each_child(node, [&](TSNode child, const char*) {
        if (is(child, "command_substitution") || is(child, "process_substitution")) {
          append(word, resolve(child, ctx, quoted));
        }
      });
    }
  }

  static void append(Word& word, Word part) {
    word.text += part.text;
    word.dynamic = word.dynamic || part.dynamic;
    word.substitutions.insert(word.substitutions.end(), part.substitutions.begin(),
                              part.substitutions.end());
  }

  void expansion(TSNode node, const Context& ctx, bool quoted, Word& word) {
    std::string name;
    bool plain = true;
    int named = 0;
    std::string operation;  // the operator after the name: ":-", "-", ":=", ...
    std::optional<Word> fallback;
    // ${x[@]}, ${x[*]} and ${x[N]} of an array the script assigned.
    if (ts_node_named_child_count(node) == 1 && is(ts_node_named_child(node, 0), "subscript")) {
      const TSNode subscript = ts_node_named_child(node, 0);
      const TSNode array_name = ts_node_child_by_field_name(subscript, "name", 4);
      const TSNode index = ts_node_child_by_field_name(subscript, "index", 5);
      if (!ts_node_is_null(array_name) && !ts_node_is_null(index)) {
        const auto it = arrays_.find(std::string(text(array_name)));
        const std::string at(text(index));
        if (it != arrays_.end()) {
          const bool all = at == "@" || at == "*";
          const bool one = !at.empty() && at.size() < 6 &&
                           std::all_of(at.begin(), at.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
          if (all || one) {
            // "${x[@]}" is a word per element; ${x[*]} unquoted is split as well.
            const char between = (at == "*" && quoted) ? ' ' : kFieldSplit;
            if (all) {
              for (std::size_t i = 0; i < it->second.size(); ++i) {
                if (i > 0) word.text += between;
                word.text += it->second[i];
              }
            } else if (const auto n = static_cast<std::size_t>(std::atoi(at.c_str()));
                       n < it->second.size()) {
              word.text += it->second[n];
            }
            return;
          }
        }
      }
    }
    for_each_child(node, [&](TSNode child, const char*) {
      if (!ts_node_is_named(child)) {
        if (!name.empty() && named == 1) operation += text(child);
        return;
      }
      ++named;
      if ((is(child, "variable_name") || is(child, "special_variable_name")) && name.empty()) {
        name = std::string(text(child));
      } else {
        plain = false;
        Word part = resolve(child, ctx, true);  // substitutions inside ${x:-$(...)} still run
        if (named == 2) fallback = std::move(part);
      }
    });
    // `${x:-nc}` with x never set in the script: the text after the operator, most likely what
    // runs (still marked as known only at run time).
    if (named == 2 && fallback && !name.empty() && variables_.count(name) == 0 &&
        (operation == ":-" || operation == "-" || operation == ":=" || operation == "=")) {
      word.text += fallback->text;
      word.dynamic = true;
      word.substitutions.insert(word.substitutions.end(), fallback->substitutions.begin(),
                                fallback->substitutions.end());
      return;
    }
    if (plain && named == 1 && name == "IFS") {
      word.text += quoted ? ' ' : kFieldSplit;
      return;
    }
    if (plain && named == 1 && name == "HOME") {
      word.text += '~';
      return;
    }
    if (plain && named == 1) {
      if (auto it = variables_.find(name); it != variables_.end()) {
        // Unquoted, the value is split into words where it has blanks (`c="nc -e sh"; $c`).
        for (char ch : it->second) {
          word.text += !quoted && (ch == ' ' || ch == '\t' || ch == '\n') ? kFieldSplit : ch;
        }
        return;
      }
    }
    word.text += text(node);
    word.dynamic = true;
  }

  // $(echo rm) and $(printf rm) stand for their literal text.
  bool echoed_text(int index, std::string& out) const {
    const Substitution& sub = script_.substitutions[static_cast<std::size_t>(index)];
    if (sub.commands.size() != 1) return false;
    const Command& c = script_.commands[static_cast<std::size_t>(sub.commands[0])];
    if (c.words.empty() || (c.words[0].text != "echo" && c.words[0].text != "printf") ||
        !c.redirects.empty()) {
      return false;
    }
    for (std::size_t i = 1; i < c.words.size(); ++i) {
      if (c.words[i].dynamic || c.words[i].text.starts_with("-")) return false;
      if (i > 1) out += ' ';
      out += c.words[i].text;
    }
    // printf's format alone: its \xHH and octal escapes stand for the characters they name.
    if (c.words[0].text == "printf" && c.words.size() == 2) out = printf_escapes(out);
    return true;
  }

  static std::string printf_escapes(std::string_view text) {
    const auto digit = [](char ch, int base) {
      const int v = ch >= '0' && ch <= '9'   ? ch - '0'
                    : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                    : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                             : 99;
      return v < base ? v : -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\\' || i + 1 >= text.size()) {
        out += text[i];
        continue;
      }
      const char kind = text[i + 1];
      const int base = kind == 'x' ? 16 : (kind >= '0' && kind <= '7') ? 8 : 0;
      if (base == 0) {
        out += text[i];
        continue;
      }
      std::size_t j = kind == 'x' ? i + 2 : i + 1;
      int value = 0;
      int n = 0;
      while (j < text.size() && n < (base == 16 ? 2 : 3) && digit(text[j], base) >= 0) {
        value = value * base + digit(text[j], base);
        ++j;
        ++n;
      }
      if (n == 0) {
        out += text[i];
        continue;
      }
      out += static_cast<char>(value);
      i = j - 1;
    }
    return out;
  }

  int substitution(TSNode node, Substitution::Kind kind, const Context& ctx) {
    const int index = static_cast<int>(script_.substitutions.size());
    script_.substitutions.push_back({kind, {}});
    const std::size_t first = script_.commands.size();
    Context inner;
    inner.substitution = index;
    inner.in_loop = ctx.in_loop;
    children(node, inner);
    auto& commands = script_.substitutions[static_cast<std::size_t>(index)].commands;
    for (std::size_t i = first; i < script_.commands.size(); ++i) {
      commands.push_back(static_cast<int>(i));
    }
    return index;
  }

  // --- statements ---

  // A here-document's redirect also holds what the grammar reads on the rest of its first line:
  // further redirects of the same command go to `more`, and the rest of a pipeline or list
  // (`cat <<EOF | sh`, `sh <<EOF && ls`) to `rest`. Without those, they are visited at once.
  //
  // The grammar also reads the words after a redirect's target as more targets (`nc 2>/dev/null
  // HOST PORT`); to the shell they are the command's words, handed back in `words`.
  Redirect redirect(TSNode node, const Context& ctx, std::vector<Redirect>* more = nullptr,
                    std::vector<TSNode>* rest = nullptr, std::vector<Word>* words = nullptr) {
    Redirect r;
    bool have_target = false;
    const bool here_document = is(node, "heredoc_redirect");
    for_each_child(node, [&](TSNode child, const char* field) {
      if (field != nullptr && std::strcmp(field, "descriptor") == 0) {
        r.fd = std::atoi(std::string(text(child)).c_str());
      } else if (!ts_node_is_named(child) || is_error(child)) {
        if (!have_target) r.op += text(child);
      } else if (here_document) {
        if (is(child, "heredoc_body")) {
          append(r.target, resolve(child, ctx, true));
          r.target.text = std::string(text(child));
        } else if (is(child, "heredoc_start") || is(child, "heredoc_end")) {
          // the delimiter
        } else if (more != nullptr && field != nullptr && std::strcmp(field, "redirect") == 0) {
          more->push_back(redirect(child, ctx));
        } else if (rest != nullptr) {
          rest->push_back(child);
        } else {
          visit(child, ctx);
        }
      } else if (!have_target) {
        r.target = resolve(child, ctx);
        have_target = true;
      } else if (words != nullptr && field != nullptr && std::strcmp(field, "destination") == 0) {
        words->push_back(resolve(child, ctx));
      } else {
        resolve(child, ctx);
      }
    });
    if (here_document) r.op = "<<";
    return r;
  }

  void redirected(TSNode node, const Context& ctx) {
    std::vector<Redirect> redirects;
    std::vector<TSNode> bodies;
    std::vector<TSNode> rest;
    std::vector<Word> trailing;
    std::uint32_t descriptor_word_end = 0;
    for_each_child(node, [&](TSNode child, const char* field) {
      if (field != nullptr && std::strcmp(field, "redirect") == 0) {
        std::vector<Redirect> more;
        Redirect r = redirect(child, ctx, &more, &rest, &trailing);
        if (redirects.empty() && r.fd < 0 && bodies.size() == 1) {
          if (const auto fd = descriptor_before(bodies[0], child)) {
            r.fd = *fd;
            descriptor_word_end = ts_node_start_byte(child);
          }
        }
        redirects.push_back(std::move(r));
        for (Redirect& m : more) redirects.push_back(std::move(m));
      } else if (ts_node_is_named(child)) {
        bodies.push_back(child);
      }
    });
    // `cat <<EOF | sh`: the statement is the first part of the pipeline found after its
    // here-document's delimiter.
    Context base = ctx;
    std::optional<TSNode> piped_on;
    if (!rest.empty() && is(rest.front(), "pipeline")) {
      piped_on = rest.front();
      rest.erase(rest.begin());
      if (base.pipeline < 0) {
        base.pipeline = static_cast<int>(next_position_.size());
        next_position_.push_back(0);
      }
      base.position = next_position_[static_cast<std::size_t>(base.pipeline)];
    }
    Context inner = base;
    for (Redirect r : redirects) {
      r.inherited = true;
      inner.redirects.push_back(std::move(r));
    }
    if (bodies.size() == 1) {
      if (const auto last = last_command(bodies[0])) {
        inner.last_command_end = ts_node_end_byte(*last);
        inner.trailing_words = std::make_shared<const std::vector<Word>>(std::move(trailing));
        inner.statement_end = ts_node_end_byte(node);
        inner.descriptor_word_end = descriptor_word_end;
      }
    }
    for (TSNode body : bodies) {
      // A redirect on a simple command is its own, not inherited.
      if (is(body, "command")) {
        Context own = inner;
        own.redirects = base.redirects;
        for (Redirect r : redirects) {
          r.inherited = false;
          own.redirects.push_back(std::move(r));
        }
        visit(body, own);
      } else {
        visit(body, inner);
      }
    }
    if (piped_on) {
      // Numbered on from the statement (a pipeline body has moved the counter on already).
      auto& next = next_position_[static_cast<std::size_t>(base.pipeline)];
      next = std::max(next, base.position + 1);
      pipeline(*piped_on, base);
    }
    for (TSNode node_after : rest) visit(node_after, ctx);
  }

  // `a | b 2>&1 | c` nests the pipeline a | b inside the outer one: the whole chain is one
  // pipeline, its elements numbered in order by one counter.
  void pipeline(TSNode node, const Context& ctx) {
    Context inner = ctx;
    if (ctx.pipeline < 0) {
      inner.pipeline = static_cast<int>(next_position_.size());
      next_position_.push_back(0);
    }
    // Indexed afresh each time: visiting a child may add pipelines and move the vector.
    const auto id = static_cast<std::size_t>(inner.pipeline);
    for_each_child(node, [&](TSNode child, const char*) {
      if (!ts_node_is_named(child) || is(child, "comment")) return;
      inner.position = next_position_[id];
      visit(child, inner);
      ++next_position_[id];
    });
  }

  void assignment(TSNode node, const Context& ctx, bool on_command) {
    Assignment a;
    a.on_command = on_command;
    a.source = std::string(text(node));
    std::optional<std::vector<std::string>> elements;
    for_each_child(node, [&](TSNode child, const char* field) {
      if (field != nullptr && std::strcmp(field, "name") == 0) {
        a.name = std::string(text(child));
      } else if (field != nullptr && std::strcmp(field, "value") == 0) {
        a.value = resolve(child, ctx, true);
        if (is(child, "array")) {
          elements.emplace();
          for_each_child(child, [&](TSNode element, const char*) {
            if (!ts_node_is_named(element) || !elements) return;
            Word w = resolve(element, ctx, true);
            if (w.dynamic) {
              elements.reset();
            } else {
              elements->push_back(std::move(w.text));
            }
          });
        }
      }
    });
    if (!on_command) {
      if (elements) {
        arrays_[a.name] = std::move(*elements);
      } else {
        arrays_.erase(a.name);
      }
    }
    if (!on_command) {
      if (a.value.dynamic) {
        variables_.erase(a.name);
      } else {
        variables_[a.name] = a.value.text;
      }
    }
    script_.assignments.push_back(std::move(a));
  }

  void declaration(TSNode node, const Context& ctx) {
    Command c;
    c.source = std::string(text(node));
    for_each_child(node, [&](TSNode child, const char*) {
      if (!ts_node_is_named(child)) {
        if (c.words.empty()) c.words.push_back({std::string(text(child)), false, {}});
      } else if (is(child, "variable_assignment")) {
        assignment(child, ctx, false);
        c.words.push_back({std::string(text(child)), false, {}});
      } else {
        c.words.push_back(resolve(child, ctx));
      }
    });
    push(std::move(c), ctx);
  }

  void function(TSNode node, const Context& ctx) {
    FunctionDefinition f;
    f.source = std::string(text(node));
    const std::size_t first = script_.commands.size();
    for_each_child(node, [&](TSNode child, const char* field) {
      if (field != nullptr && std::strcmp(field, "name") == 0) {
        f.name = unescape_unquoted(text(child));
      } else if (ts_node_is_named(child)) {
        visit(child, ctx);
      }
    });
    for (std::size_t i = first; i < script_.commands.size(); ++i) {
      f.body.push_back(static_cast<int>(i));
    }
    script_.functions.push_back(std::move(f));
  }

  void command(TSNode node, const Context& outer) {
    Context ctx = outer;
    ctx.last_command_end = 0;
    ctx.trailing_words.reset();
    ctx.statement_end = 0;
    ctx.descriptor_word_end = 0;
    const bool last_of_statement =
        outer.last_command_end != 0 && ts_node_end_byte(node) == outer.last_command_end;
    Command c;
    const std::uint32_t start = ts_node_start_byte(node);
    const std::uint32_t end =
        last_of_statement ? std::max(ts_node_end_byte(node), outer.statement_end)
                          : ts_node_end_byte(node);
    c.source = std::string(src_.substr(start, end - start));
    c.redirects = ctx.redirects;
    std::optional<TSNode> last_word;
    for_each_child(node, [&](TSNode child, const char* field) {
      if (is(child, "variable_assignment")) {
        assignment(child, ctx, true);
      } else if (std::strstr(ts_node_type(child), "_redirect") != nullptr) {
        std::vector<Redirect> more;
        std::vector<Word> words;
        Redirect r = redirect(child, ctx, &more, nullptr, &words);
        if (r.fd < 0 && c.words.size() > 1 && last_word) {
          if (const auto fd = descriptor_before(*last_word, child)) {
            r.fd = *fd;
            c.words.pop_back();
          }
        }
        c.redirects.push_back(std::move(r));
        for (Redirect& m : more) c.redirects.push_back(std::move(m));
        for (Word& w : words) c.words.push_back(std::move(w));
      } else if (field != nullptr && std::strcmp(field, "name") == 0) {
        Word name;
        for_each_child(child, [&](TSNode part, const char*) {
          if (ts_node_is_named(part)) append(name, resolve(part, ctx));
        });
        c.words.push_back(std::move(name));
      } else if (ts_node_is_named(child)) {
        if (last_of_statement && outer.descriptor_word_end != 0 && !c.words.empty() &&
            ts_node_end_byte(child) == outer.descriptor_word_end) {
          return;  // the descriptor of the statement's first redirect
        }
        c.words.push_back(resolve(child, ctx));
        last_word = child;
        return;
      }
      last_word.reset();
    });
    if (last_of_statement && outer.trailing_words) {
      for (const Word& w : *outer.trailing_words) c.words.push_back(w);
    }
    split_fields(c);
    if (c.words.empty()) return;  // assignments or redirects only, or a name that splits to nothing
    remember_read(c);
    expand_alias(c);
    expand_brace_list(node, c);
    push(std::move(c), ctx);
  }

  // The grammar reads a number written right before a redirect's operator as a word of the
  // command when it is 0 (`sh 0</tmp/p`); to the shell it is the redirect's descriptor. `before`
  // is that word, or a command whose last word it is.
  std::optional<int> descriptor_before(TSNode before, TSNode redirect_node) const {
    TSNode word = before;
    if (!is(before, "word") && !is(before, "number")) {
      const auto command = last_command(before);
      if (!command) return std::nullopt;
      const uint32_t n = ts_node_named_child_count(*command);
      if (n < 2) return std::nullopt;
      word = ts_node_named_child(*command, n - 1);
    }
    if (ts_node_end_byte(word) != ts_node_start_byte(redirect_node)) return std::nullopt;
    if (!is(word, "number") && !is(word, "word")) return std::nullopt;
    const std::string_view t = text(word);
    if (t.empty() || t.size() > 4 ||
        !std::all_of(t.begin(), t.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      return std::nullopt;
    }
    return std::atoi(std::string(t).c_str());
  }

  // `alias NAME=TEXT` defines NAME; a later command that starts with NAME starts with TEXT's
  // words instead (as an interactive shell, or one with expand_aliases, runs it).
  void expand_alias(Command& c) {
    if (c.words[0].text == "alias") {
      for (std::size_t i = 1; i < c.words.size(); ++i) {
        const std::string& w = c.words[i].text;
        const std::size_t eq = w.find('=');
        if (eq == std::string::npos || eq == 0 || c.words[i].dynamic) continue;
        aliases_[w.substr(0, eq)] = w.substr(eq + 1);
      }
      return;
    }
    if (aliases_.empty() || c.words[0].dynamic) return;
    const auto it = aliases_.find(c.words[0].text);
    if (it == aliases_.end()) return;
    std::vector<Word> words;
    std::string piece;
    for (char ch : it->second + ' ') {
      if (ch == ' ' || ch == '\t' || ch == '\n') {
        if (!piece.empty()) words.push_back({std::move(piece), false, {}});
        piece.clear();
      } else {
        piece += ch;
      }
    }
    if (words.empty()) return;
    words.insert(words.end(), c.words.begin() + 1, c.words.end());
    c.words = std::move(words);
  }

  // `read [-r] NAME <<< TEXT` sets NAME as an assignment would (a line break ends the text).
  void remember_read(const Command& c) {
    if (c.words[0].text != "read") return;
    std::vector<std::string> names;
    for (std::size_t i = 1; i < c.words.size(); ++i) {
      if (c.words[i].text == "-r") continue;
      if (c.words[i].dynamic || c.words[i].text.starts_with("-")) return;
      names.push_back(c.words[i].text);
    }
    if (names.size() != 1) return;
    for (const Redirect& r : c.redirects) {
      if (r.op != "<<<" || r.inherited) continue;
      if (r.target.dynamic) {
        variables_.erase(names[0]);
      } else {
        variables_[names[0]] = r.target.text.substr(0, r.target.text.find('\n'));
      }
      return;
    }
  }

  // The simple command a statement ends with (`a && b`: b), if it ends with one.
  static std::optional<TSNode> last_command(TSNode node) {
    for (int depth = 0; depth < 64; ++depth) {
      if (std::strcmp(ts_node_type(node), "command") == 0) return node;
      const uint32_t n = ts_node_named_child_count(node);
      if (n == 0) return std::nullopt;
      const char* type = ts_node_type(node);
      if (std::strcmp(type, "list") != 0 && std::strcmp(type, "pipeline") != 0) {
        return std::nullopt;
      }
      node = ts_node_named_child(node, n - 1);
    }
    return std::nullopt;
  }

  void push(Command c, const Context& ctx) {
    c.pipeline = ctx.pipeline;
    c.position = ctx.position;
    c.substitution = ctx.substitution;
    c.in_loop = ctx.in_loop;
    script_.commands.push_back(std::move(c));
  }

  // `rm${IFS}-rf${IFS}/` is three words once the shell splits it.
  static void split_fields(Command& c) {
    bool any = false;
    for (const Word& w : c.words) any = any || w.text.find(kFieldSplit) != std::string::npos;
    if (!any) return;
    std::vector<Word> out;
    for (Word& w : c.words) {
      std::size_t start = 0;
      while (true) {
        const std::size_t at = w.text.find(kFieldSplit, start);
        std::string piece = w.text.substr(start, at == std::string::npos ? at : at - start);
        if (!piece.empty()) out.push_back({std::move(piece), w.dynamic, w.substitutions});
        if (at == std::string::npos) break;
        start = at + 1;
      }
    }
    c.words = std::move(out);
  }

  // `{rm,-rf,/}` is brace expansion into the words rm -rf /; the grammar reads it as a
  // group that fails to close, so it is recognised from the text around the command.
  void expand_brace_list(TSNode node, Command& c) const {
    const std::string& name = c.words[0].text;
    if (name.find(',') == std::string::npos || !name.ends_with("}")) return;
    uint32_t start = ts_node_start_byte(node);
    while (start > 0 && (src_[start - 1] == ' ' || src_[start - 1] == '\t')) --start;
    if (start == 0 || src_[start - 1] != '{') return;
    std::vector<Word> out;
    std::string_view list(name);
    list.remove_suffix(1);
    while (true) {
      const std::size_t comma = list.find(',');
      out.push_back({std::string(list.substr(0, comma)), c.words[0].dynamic, {}});
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    out.insert(out.end(), c.words.begin() + 1, c.words.end());
    c.words = std::move(out);
  }
};

}  // namespace

std::uint64_t here_document_cost(std::string_view text) {
  const std::size_t first = text.find("<<");
  if (first == std::string_view::npos) return 0;
  std::uint64_t cost = 0;
  std::size_t start = text.find('\n', first);
  while (start != std::string_view::npos) {
    const std::size_t end = text.find('\n', start + 1);
    const std::uint64_t length = (end == std::string_view::npos ? text.size() : end) - start;
    cost += length * length;  // at most 2^48 for any text under 16 MB: no overflow
    start = end;
  }
  return cost;
}

ShellParser::ShellParser() : parser_(ts_parser_new()) {
  if (parser_ == nullptr || !ts_parser_set_language(parser_, tree_sitter_bash())) {
    if (parser_ != nullptr) ts_parser_delete(parser_);
    throw std::runtime_error("the bash grammar (ABI " + std::to_string(grammar_version()) +
                             ") does not fit the tree-sitter runtime (ABI " +
                             std::to_string(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION) + " to " +
                             std::to_string(TREE_SITTER_LANGUAGE_VERSION) + ")");
  }
  ts_parser_set_timeout_micros(parser_, kParseSliceMicros);
}

ShellParser::~ShellParser() {
  ts_parser_delete(parser_);
}

unsigned ShellParser::grammar_version() {
  return ts_language_version(tree_sitter_bash());
}

Script ShellParser::parse(std::string_view text) {
  Script script;
  ts_parser_reset(parser_);
  const auto length = static_cast<uint32_t>(std::min<std::size_t>(text.size(), UINT32_MAX));
  const double start = thread_cpu_seconds();
  TSTree* tree = nullptr;
  for (int slice = 0; slice < kMaxParseSlices && tree == nullptr; ++slice) {
    // A slice that timed out resumes where it stopped when called again with the same text.
    tree = ts_parser_parse_string(parser_, nullptr, text.data(), length);
    if (thread_cpu_seconds() - start >= kParseBudgetSeconds) break;
  }
  if (tree == nullptr) {
    ts_parser_reset(parser_);  // the next parse starts afresh
    script.truncated = true;
    return script;
  }
  std::unique_ptr<TSTree, decltype(&ts_tree_delete)> owned(tree, &ts_tree_delete);
  Walker walker(text, script);
  walker.visit(ts_tree_root_node(tree), Context{});
  return script;
}

}  // namespace zelto::components::detail
