/*
 * Turns a C-like plural expression into a flat vector of nodes by recursive descent, with one
 * function per precedence level from ?: down to primary and operands linked by index. PluralRule
 * keeps that vector behind a shared pointer to const, root last, and index() evaluates it
 * recursively from the last node with wrapping unsigned 64-bit arithmetic. fromHeader finds the
 * Plural-Forms line of a catalogue header, extracts nplurals and plural, and passes both to parse,
 * which checks the length and form count before running the parser.
 */
#include "console/plural_rule.h"

#include <cctype>
#include <optional>
#include <string>

namespace ovd::console {

namespace {

constexpr size_t MAX_EXPRESSION = 512;
// Both conditional() and unary() count a level, so each pair of parentheses costs two: fifteen
// nested pairs reach 32 exactly and sixteen fail.
constexpr int MAX_DEPTH = 32;

// NOT takes only operand a, COND takes a, b and c, N and NUMBER take none, and the rest are
// binary.
enum class Op {
  N,
  NUMBER,
  NOT,
  MUL,
  DIV,
  MOD,
  ADD,
  SUB,
  LT,
  GT,
  LE,
  GE,
  EQ,
  NE,
  AND,
  OR,
  COND,
};

}  // namespace

struct PluralRule::Node {
  Op op;
  uint64_t value = 0;          // NUMBER
  // Indices into the same node vector; -1 means unused, and only COND uses c.
  int a = -1, b = -1, c = -1;  // operand node indices
};

namespace {

using Node = PluralRule::Node;

// Recursive-descent parser over the C operator precedence levels.
class Parser {
 public:
  // Holds a view, so the text must outlive the parser.
  explicit Parser(std::string_view text) : text_(text) {}

  // Parses the whole text as one conditional; any leftover character is an error, e.g. "1 2" stops
  // at "2".
  std::vector<Node> run() {
    int root = conditional();
    skipBlanks();
    if (pos_ != text_.size()) fail("unexpected '" + std::string(1, text_[pos_]) + "'");
    // Keep the root last so that evaluation starts there.
    if (root != static_cast<int>(nodes_.size()) - 1) nodes_.push_back(nodes_[root]);
    return std::move(nodes_);
  }

 private:
  // The message quotes the whole expression so a bad catalogue header can be located.
  [[noreturn]] void fail(const std::string& why) const {
    throw PluralRuleError("Invalid plural expression (" + why + "): " + std::string(text_));
  }
  void skipBlanks() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  // Leading blanks are consumed even when the token does not match.
  bool accept(std::string_view token) {
    skipBlanks();
    // substr clamps at the end, so a token running past the text just compares unequal.
    if (text_.substr(pos_, token.size()) != token) return false;
    // "<" must not swallow the start of "<=", "!" not the start of "!=".
    if (token.size() == 1 && pos_ + 1 < text_.size() && text_[pos_ + 1] == '=' &&
        (token == "<" || token == ">" || token == "!"))
      return false;
    pos_ += token.size();
    return true;
  }
  // Operands are always added before the node that uses them, so a node's index is greater than
  // those of its operands.
  int add(Node n) {
    nodes_.push_back(n);
    return static_cast<int>(nodes_.size()) - 1;
  }
  // Counts recursion depth on entry and releases it on exit; going over MAX_DEPTH throws from the
  // constructor.
  struct DepthGuard {
    explicit DepthGuard(Parser& p) : p(p) {
      if (++p.depth_ > MAX_DEPTH) p.fail("nested too deeply");
    }
    ~DepthGuard() { --p.depth_; }
    Parser& p;
  };

  // Both branches recurse into conditional(), making ?: right-associative: "a ? b : c ? d : e"
  // groups as a ? b : (c ? d : e).
  int conditional() {
    DepthGuard guard(*this);
    int cond = logicalOr();
    if (!accept("?")) return cond;
    int yes = conditional();
    if (!accept(":")) fail("missing ':'");
    int no = conditional();
    return add({Op::COND, 0, cond, yes, no});
  }
  // The loops here and below build left-leaning trees, so every binary operator is
  // left-associative.
  int logicalOr() {
    int left = logicalAnd();
    while (accept("||")) left = add({Op::OR, 0, left, logicalAnd()});
    return left;
  }
  int logicalAnd() {
    int left = equality();
    while (accept("&&")) left = add({Op::AND, 0, left, equality()});
    return left;
  }
  int equality() {
    int left = relational();
    while (true) {
      if (accept("==")) {
        left = add({Op::EQ, 0, left, relational()});
      } else if (accept("!=")) {
        left = add({Op::NE, 0, left, relational()});
      } else {
        return left;
      }
    }
  }
  // Two-character operators are tried first, and accept() also keeps "<" from matching the start
  // of "<=".
  int relational() {
    int left = additive();
    while (true) {
      if (accept("<=")) {
        left = add({Op::LE, 0, left, additive()});
      } else if (accept(">=")) {
        left = add({Op::GE, 0, left, additive()});
      } else if (accept("<")) {
        left = add({Op::LT, 0, left, additive()});
      } else if (accept(">")) {
        left = add({Op::GT, 0, left, additive()});
      } else {
        return left;
      }
    }
  }
  // "n - 1 - 1" with n = 5 becomes (5 - 1) - 1 = 3.
  int additive() {
    int left = multiplicative();
    while (true) {
      if (accept("+")) {
        left = add({Op::ADD, 0, left, multiplicative()});
      } else if (accept("-")) {
        left = add({Op::SUB, 0, left, multiplicative()});
      } else {
        return left;
      }
    }
  }
  int multiplicative() {
    int left = unary();
    while (true) {
      if (accept("*")) {
        left = add({Op::MUL, 0, left, unary()});
      } else if (accept("/")) {
        left = add({Op::DIV, 0, left, unary()});
      } else if (accept("%")) {
        left = add({Op::MOD, 0, left, unary()});
      } else {
        return left;
      }
    }
  }
  // "!" is the only prefix operator; "-1" or "+n" fail in primary().
  int unary() {
    DepthGuard guard(*this);
    if (accept("!")) return add({Op::NOT, 0, unary()});
    return primary();
  }
  // After "n" the next token is not checked, so "nn" parses "n" and run() then fails on the second
  // "n".
  int primary() {
    skipBlanks();
    if (accept("(")) {
      int inner = conditional();
      if (!accept(")")) fail("missing ')'");
      return inner;
    }
    if (accept("n")) return add({Op::N});
    if (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
      uint64_t value = 0;
      size_t digits = 0;
      while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
        // At most 18 digits keeps the value below 10^18, so value * 10 + digit cannot wrap a
        // uint64_t (about 1.8 * 10^19).
        if (++digits > 18) fail("number too long");
        value = value * 10 + static_cast<uint64_t>(text_[pos_++] - '0');
      }
      return add({Op::NUMBER, value});
    }
    // fail() never returns, so no value is needed after it.
    fail(pos_ < text_.size() ? "unexpected '" + std::string(1, text_[pos_]) + "'" : "unexpected end");
  }

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::vector<Node> nodes_;
};

// Recursion depth equals the height of the parsed tree, starting from whichever node index `at`
// names.
uint64_t evaluate(const std::vector<Node>& nodes, int at, uint64_t n) {
  const Node& node = nodes[static_cast<size_t>(at)];
  auto operand = [&](int i) { return evaluate(nodes, i, n); };
  // These cases must not evaluate every operand: COND evaluates one branch, and AND and OR
  // short-circuit as in C, yielding 0 or 1.
  switch (node.op) {
    case Op::N:
      return n;
    case Op::NUMBER:
      return node.value;
    case Op::NOT:
      return !operand(node.a);
    case Op::COND:
      return operand(node.a) ? operand(node.b) : operand(node.c);
    case Op::AND:
      return operand(node.a) && operand(node.b);
    case Op::OR:
      return operand(node.a) || operand(node.b);
    default:
      break;
  }
  // All remaining operators are binary and need both values.
  const uint64_t x = operand(node.a), y = operand(node.b);
  switch (node.op) {
    case Op::MUL:
      // Unsigned arithmetic wraps modulo 2^64; with n = 0, "n - 1" gives 2^64 - 1, an index past
      // any form count.
      return x * y;
    case Op::DIV:
      // Division or remainder by zero yields 0 instead of trapping.
      return y == 0 ? 0 : x / y;
    case Op::MOD:
      return y == 0 ? 0 : x % y;
    case Op::ADD:
      return x + y;
    case Op::SUB:
      return x - y;
    case Op::LT:
      return x < y;
    case Op::GT:
      return x > y;
    case Op::LE:
      return x <= y;
    case Op::GE:
      return x >= y;
    case Op::EQ:
      return x == y;
    case Op::NE:
      return x != y;
    default:
      return 0;
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

// Every default-constructed rule parses "n != 1" afresh.
PluralRule::PluralRule() : PluralRule(parse("n != 1", 2)) {}

PluralRule PluralRule::parse(std::string_view expression, int count) {
  if (expression.size() > MAX_EXPRESSION) throw PluralRuleError("Plural expression too long");
  if (count < 1 || count > MAX_PLURAL_FORMS)
    throw PluralRuleError("Invalid number of plural forms: " + std::to_string(count));
  // The node vector is shared as const, so copies of the rule share one parsed tree.
  return PluralRule(std::make_shared<const std::vector<Node>>(Parser(expression).run()), count);
}

// Reads the header line by line; the first line that starts exactly with "Plural-Forms:" decides
// the result, and any later ones are ignored.
PluralRule PluralRule::fromHeader(std::string_view header) {
  size_t start = 0;
  while (start < header.size()) {
    size_t end = header.find('\n', start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view line = header.substr(start, end - start);
    // On the last line this passes the end, which ends the loop.
    start = end + 1;
    constexpr std::string_view KEY = "Plural-Forms:";
    if (line.substr(0, KEY.size()) != KEY) continue;
    line.remove_prefix(KEY.size());
    // "nplurals=N; plural=EXPR;" in either order.
    std::optional<int> count;
    std::optional<std::string_view> expression;
    size_t at = 0;
    while (at < line.size()) {
      size_t semicolon = line.find(';', at);
      if (semicolon == std::string_view::npos) semicolon = line.size();
      std::string_view part = trim(line.substr(at, semicolon - at));
      at = semicolon + 1;
      size_t eq = part.find('=');
      // Parts without '=', such as the empty one after a trailing ';', are skipped.
      if (eq == std::string_view::npos) continue;
      std::string_view key = trim(part.substr(0, eq)), value = trim(part.substr(eq + 1));
      if (key == "nplurals") {
        // One or two digits only, so 0 to 99 get through here; parse then refuses anything outside
        // 1 to MAX_PLURAL_FORMS, e.g. "nplurals=0".
        if (value.empty() || value.size() > 2) throw PluralRuleError("Invalid nplurals in catalogue header");
        int v = 0;
        for (char c : value) {
          if (!std::isdigit(static_cast<unsigned char>(c)))
            throw PluralRuleError("Invalid nplurals in catalogue header");
          v = v * 10 + (c - '0');
        }
        count = v;
      } else if (key == "plural") {
        // A repeated key overwrites the earlier value.
        expression = value;
      }
    }
    if (!count || !expression) throw PluralRuleError("Incomplete Plural-Forms in catalogue header");
    // The expression is a view into `header`, but parse builds its own nodes, so nothing points
    // into the header afterwards.
    return parse(*expression, *count);
  }
  return PluralRule();
}

// The root is the last node, so evaluation starts there.
uint64_t PluralRule::index(uint64_t n) const {
  return evaluate(*nodes_, static_cast<int>(nodes_->size()) - 1, n);
}

}  // namespace ovd::console
