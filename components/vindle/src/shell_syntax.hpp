// A command line read the way a shell reads it: the bash grammar's parse tree flattened into
// simple commands with their words as the shell would pass them (quotes and escapes removed,
// known variables filled in), their redirections, their place in a pipeline, and the command
// and process substitutions inside them. The judgement rules work on this model only; nothing
// here decides what is dangerous.
//
// A ShellParser owns its tree-sitter parser and may be used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct TSParser;

namespace zelto::components::detail {

// One word as the command receives it. Parts whose value cannot be known before the command
// runs (an unknown variable, a command substitution) are kept as written, and mark the word
// dynamic.
struct Word {
  std::string text;
  bool dynamic = false;
  // Indices into Script::substitutions of the $(...), `...`, <(...) and >(...) inside it.
  std::vector<int> substitutions;
};

struct Redirect {
  int fd = -1;             // the descriptor written before the operator; -1 when none
  std::string op;          // ">", ">>", "<", "<>", ">&", "<&", "&>", "&>>", "<<<", "<<", ...
  Word target;             // file, descriptor number, here-string or here-document text
  bool inherited = false;  // written on an enclosing statement (loop, group, list)
};

struct Command {
  std::vector<Word> words;  // words[0] is the program as written
  std::vector<Redirect> redirects;
  int pipeline = -1;      // index of its pipeline, -1 when it stands alone
  int position = 0;       // place in that pipeline
  int substitution = -1;  // index of the substitution it runs in, -1 at top level
  bool in_loop = false;   // inside the body of a while/until/for loop
  std::string source;     // the command's text, for findings
};

struct Substitution {
  enum class Kind { Command, ProcessIn, ProcessOut };
  Kind kind = Kind::Command;
  std::vector<int> commands;  // every command inside it, nested ones included
};

struct Assignment {
  std::string name;
  Word value;
  bool on_command = false;  // a prefix such as `HISTFILE=/dev/null cmd`
  std::string source;
};

struct FunctionDefinition {
  std::string name;
  std::vector<int> body;  // commands inside the body
  std::string source;
};

struct Script {
  std::vector<Command> commands;  // in the order the shell meets them
  std::vector<Substitution> substitutions;
  std::vector<Assignment> assignments;
  std::vector<FunctionDefinition> functions;
  std::vector<std::string> comments;  // text after '#'
  bool syntax_errors = false;         // the parser had to recover from text a shell would reject
  bool truncated = false;             // nesting or size beyond the walk's bounds was left out
};

// The value of a $'...' string: the backslash escapes bash's ANSI-C quoting knows.
std::string decode_ansi_c(std::string_view body);

// The grammar reads a here-document's body in time that grows with the square of its lines'
// lengths: this is the sum of those squares for every line after the first that holds "<<"
// (0 when none does), the measure a caller bounds before asking for a parse.
std::uint64_t here_document_cost(std::string_view text);

class ShellParser {
 public:
  ShellParser();
  ~ShellParser();
  ShellParser(const ShellParser&) = delete;  // owns the tree-sitter parser
  ShellParser& operator=(const ShellParser&) = delete;

  // Reads `text` as one shell script. Never throws on any input; a parse that runs out of
  // its time budget returns a script marked truncated with whatever was read.
  Script parse(std::string_view text);

  // The grammar's ABI version, checked against the runtime when the parser is made.
  static unsigned grammar_version();

 private:
  TSParser* parser_ = nullptr;
};

}  // namespace zelto::components::detail
