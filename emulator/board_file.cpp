/*
 * Turns a JSON board file into a list of BoardConfig, checked against a fixed schema, and reports
 * errors as "name:line: place: message". parse_board_file first rejects texts that are too large
 * or nested too deep. It then parses the text with nlohmann, looks for duplicate keys with its own
 * walk over the raw text (the parser keeps only one of them), and reads the boards through per-key
 * handlers. The handlers throw SchemaError carrying a JSON pointer. The line comes from the walk
 * when it is known, and otherwise from line_of, which walks the text again to find the place the
 * pointer names. Keys a board leaves out keep the values of default_board.
 */
#include "board_file.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace qelboard {
namespace {

using json = nlohmann::json;

// A schema error: where (a JSON pointer, and the line when it is known already) and what.
struct SchemaError {
    // The JSON-pointer form: "" is the root, and "/boards/0" is the first board.
    std::string pointer;
    std::string message;
    // 0 when the line is not known yet; parse_board_file then looks it up with line_of.
    int line = 0;
};

// The escapes of a JSON pointer token: "a/b" becomes "a~1b" and "~/" becomes "~0~1", so a key with
// a slash cannot be read as two tokens.
std::string pointer_token(const std::string &key) {
    std::string out;
    for (char c : key) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out.push_back(c);
    }
    return out;
}

// Board files are a few kilobytes; anything near these limits is not a board file, and a hostile
// one must end in the one-line error, not in memory the machine does not have.
constexpr size_t kMaxFileBytes = 1u << 20;
// Checked before parsing, so both the parser's recursion and the walk's stack stay within 64
// levels.
constexpr int kMaxDepth = 64;

// Walks a JSON text (one that parsed, or at least one whose nesting is within kMaxDepth) and
// reports each key and array element by its path from the root, with its line. Nothing is kept per
// element: the paths live on a stack as deep as the nesting, so the walk costs memory in the size
// of the text, whatever its shape.
class JsonWalk {
public:
    // `at(path, last, line)`: a key or element whose path is `path` followed by `last` (the root
    // has none: `last` is null). `duplicate(path, key, line)`: `key` appears twice in one object.
    template <typename At, typename Duplicate>
    static void run(const std::string &text, At at, Duplicate duplicate) {
        // One frame per open object or array; path holds one token per frame below the innermost
        // one.
        std::vector<Frame> stack;
        std::vector<std::string> path; // the tokens that lead to the innermost open frame
        int line = 1;
        // Reports an array element once, at its first non-blank character; the comma that follows
        // clears element_seen for the next element.
        auto element_starts = [&](int where) {
            if (stack.empty())
                return;
            Frame &top = stack.back();
            if (top.array && !top.element_seen) {
                const std::string index = std::to_string(top.index);
                at(path, &index, where);
                top.element_seen = true;
            }
        };
        for (size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '\n') {
                ++line;
            } else if (c == '"') {
                std::string s;
                // A backslash makes the next character part of the text, so \" does not end it.
                // The escaped character is kept without its backslash, which is enough to compare
                // keys.
                for (++i; i < text.size() && text[i] != '"'; ++i) {
                    if (text[i] == '\\' && i + 1 < text.size())
                        ++i;
                    s.push_back(text[i]);
                }
                // A string in an object, at a place where a key is expected, is a key; anywhere
                // else it is a value or an array element.
                if (!stack.empty() && !stack.back().array && stack.back().expect_key) {
                    Frame &top = stack.back();
                    top.key = s;
                    top.expect_key = false;
                    if (!top.keys.insert(s).second)
                        duplicate(path, s, line);
                    at(path, &s, line);
                } else {
                    element_starts(line);
                }
            } else if (c == '{' || c == '[') {
                element_starts(line);
                if (stack.empty()) {
                    at(path, nullptr, line);
                } else {
                    const Frame &top = stack.back();
                    // The new container is reported under its own name (the key, or the index in
                    // an array) before that name joins the path for its children.
                    path.push_back(top.array ? std::to_string(top.index) : top.key);
                    std::string last = std::move(path.back());
                    path.pop_back();
                    at(path, &last, line);
                    path.push_back(std::move(last));
                }
                Frame frame;
                frame.array = c == '[';
                stack.push_back(std::move(frame));
            } else if (c == '}' || c == ']') {
                if (!stack.empty())
                    stack.pop_back();
                // Keeps path one token shorter than the stack; the root frame has no token, so
                // closing it leaves the empty path alone.
                if (path.size() + 1 > stack.size() && !path.empty())
                    path.pop_back();
            } else if (c == ',') {
                if (!stack.empty()) {
                    Frame &top = stack.back();
                    // In an array a comma moves to the next index; in an object it means a key
                    // comes next.
                    if (top.array) {
                        ++top.index;
                        top.element_seen = false;
                    } else {
                        top.expect_key = true;
                    }
                }
            } else if (c != ' ' && c != '\t' && c != '\r' && c != ':') {
                element_starts(line);
            }
        }
    }

private:
    struct Frame {
        bool array = false;
        size_t index = 0;
        std::string key;
        bool expect_key = true;
        bool element_seen = false;
        // Keys already seen in this object, for the duplicate check.
        std::set<std::string> keys;
    };
};

// Appended piece by piece: gcc 12 at -O3 warns (-Wrestrict) about "literal" + std::string.
std::string join_pointer(const std::vector<std::string> &path, const std::string *last) {
    std::string out;
    for (const std::string &token : path) {
        out += '/';
        out += pointer_token(token);
    }
    if (last) {
        out += '/';
        out += pointer_token(*last);
    }
    return out;
}

// Undoes pointer_token: "/boards/0" gives ["boards", "0"], "" gives no tokens (the root), and "/"
// gives one empty token.
std::vector<std::string> split_pointer(const std::string &pointer) {
    std::vector<std::string> tokens;
    size_t pos = 0;
    while (pos < pointer.size()) {
        size_t next = pointer.find('/', pos + 1);
        std::string raw = pointer.substr(pos + 1, next == std::string::npos ? std::string::npos
                                                                             : next - pos - 1);
        std::string token;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
                token.push_back(raw[i + 1] == '0' ? '~' : '/');
                ++i;
            } else {
                token.push_back(raw[i]);
            }
        }
        tokens.push_back(std::move(token));
        if (next == std::string::npos)
            break;
        pos = next;
    }
    return tokens;
}

// The line of the place a JSON pointer names, or of the nearest place above it that the text
// shows; 1 when none.
int line_of(const std::string &text, const std::string &pointer) {
    // best counts the tokens of the deepest place matched so far. For "/boards/0/faults/x", where
    // key x is not in the text, the line of "faults" wins. Among places of equal depth, the first
    // one found keeps its line.
    const std::vector<std::string> target = split_pointer(pointer);
    long best = -1;
    int line = 1;
    JsonWalk::run(
        text,
        [&](const std::vector<std::string> &path, const std::string *last, int where) {
            const size_t n = path.size() + (last ? 1 : 0);
            if (long(n) <= best || n > target.size())
                return;
            for (size_t i = 0; i < path.size(); ++i)
                if (path[i] != target[i])
                    return;
            if (last && *last != target[path.size()])
                return;
            best = long(n);
            line = where;
        },
        [](const std::vector<std::string> &, const std::string &, int) {});
    return line;
}

// The first key that appears twice in one object (JSON parsers keep just one of them).
std::optional<SchemaError> first_duplicate(const std::string &text) {
    // Later duplicates are ignored: the error names the first.
    std::optional<SchemaError> found;
    JsonWalk::run(
        text, [](const std::vector<std::string> &, const std::string *, int) {},
        [&](const std::vector<std::string> &path, const std::string &key, int line) {
            if (!found)
                found = SchemaError{join_pointer(path, &key), "key '" + key + "' appears twice",
                                    line};
        });
    return found;
}

// The line where the nesting first goes deeper than kMaxDepth, or 0 when it never does. Texts
// are skipped; nothing else of JSON is needed to count brackets.
int too_deep_at(const std::string &text) {
    // Unlike the walk, this counts newlines inside strings, so the line it reports is right even
    // after a multi-line text.
    int depth = 0;
    int line = 1;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
        } else if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\')
                    ++i;
                else if (text[i] == '\n')
                    ++line;
            }
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxDepth)
                return line;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return 0;
}

// The readable name of a place in the file: boards[0].faults.opcode
std::string place(const json &root, const std::string &pointer) {
    // Walks the pointer and the JSON together: an array parent gives "[i]" and an object key gives
    // ".key". Once a token is missing from the JSON, the rest are joined as keys. The empty
    // pointer gives "the file".
    std::string out;
    const json *at = &root;
    size_t pos = 1;
    while (pos <= pointer.size() && !pointer.empty()) {
        size_t next = pointer.find('/', pos);
        std::string token = pointer.substr(pos, next == std::string::npos ? std::string::npos
                                                                          : next - pos);
        // Going through json_pointer undoes the ~0 and ~1 escapes of the token.
        std::string key = json::json_pointer("/" + token).back();
        if (at && at->is_array()) {
            out += "[" + key + "]";
            // An index past the end of the array leaves nothing to walk into; the remaining tokens
            // are still named.
            size_t index = std::strtoul(key.c_str(), nullptr, 10);
            at = index < at->size() ? &(*at)[index] : nullptr;
        } else {
            out += (out.empty() ? "" : ".") + key;
            at = at && at->is_object() && at->contains(key) ? &(*at)[key] : nullptr;
        }
        if (next == std::string::npos)
            break;
        pos = next + 1;
    }
    return out.empty() ? "the file" : out;
}

[[noreturn]] void fail(const std::string &pointer, const std::string &message) {
    throw SchemaError{pointer, message};
}

// Accepts "-5", "42" and "0x1F" (31). A '+' sign, spaces and a bare "0x" are refused, and a '-'
// anywhere but first passes the character check but leaves strtoll with unread text, so "1-2"
// fails too.
std::optional<int64_t> number_from_text(const std::string &s) {
    if (s.empty())
        return std::nullopt;
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const std::string digits = hex ? s.substr(2) : s;
    if (digits.empty() || digits.size() > 16 ||
        digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "-0123456789") !=
            std::string::npos)
        return std::nullopt;
    char *end = nullptr;
    long long v = std::strtoll(digits.c_str(), &end, hex ? 16 : 10);
    if (*end != 0)
        return std::nullopt;
    return v;
}

// An integer: a JSON number, or a text with a decimal or "0x" hexadecimal number.
int64_t integer(const json &v, const std::string &pointer, int64_t lo, int64_t hi) {
    // Floating-point numbers and booleans are neither of these forms, so they fail as "must be an
    // integer".
    std::optional<int64_t> n;
    if (v.is_number_integer())
        n = v.get<int64_t>();
    else if (v.is_string())
        n = number_from_text(v.get<std::string>());
    if (!n)
        fail(pointer, "must be an integer");
    if (*n < lo || *n > hi)
        fail(pointer, "must be between " + std::to_string(lo) + " and " + std::to_string(hi));
    return *n;
}

constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kU32Max = std::numeric_limits<uint32_t>::max();

int32_t i32(const json &v, const std::string &p) { return int32_t(integer(v, p, kI32Min, kI32Max)); }
uint32_t u32(const json &v, const std::string &p) { return uint32_t(integer(v, p, 0, kU32Max)); }
// 32-bit words that may be given signed or unsigned (chip words, answers).
uint32_t word(const json &v, const std::string &p) {
    // Accepts -2^31 up to 2^32-1; a negative value wraps, so -1 gives 0xFFFFFFFF.
    return uint32_t(integer(v, p, kI32Min, kU32Max));
}

bool boolean(const json &v, const std::string &p) {
    if (!v.is_boolean())
        fail(p, "must be true or false");
    return v.get<bool>();
}

std::string text(const json &v, const std::string &p) {
    if (!v.is_string())
        fail(p, "must be a text");
    return v.get<std::string>();
}

// A JSON integer is taken as an already packed word; only a text goes through parse_version.
uint32_t version(const json &v, const std::string &p) {
    if (v.is_number_integer())
        return u32(v, p);
    auto packed = parse_version(text(v, p));
    if (!packed)
        fail(p, "must be a version such as \"2.1.13.15\" (parts 0 to 255)");
    return *packed;
}

// Walks an object's keys; every key must have a handler.
void each_key(const json &obj, const std::string &pointer,
              const std::map<std::string, std::function<void(const json &, const std::string &)>>
                  &handlers) {
    if (!obj.is_object())
        fail(pointer, "must be an object");
    // Stops at the first unknown key. nlohmann keeps an object's keys sorted, so when a file has
    // several errors, the error reported is for the key that sorts first.
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        const std::string p = pointer + "/" + pointer_token(it.key());
        auto h = handlers.find(it.key());
        if (h == handlers.end())
            fail(p, "unknown key '" + it.key() + "'");
        h->second(it.value(), p);
    }
}

// An object whose keys are numbers ("18": 83).
template <typename Key, typename Fn>
void numbered(const json &obj, const std::string &pointer, int64_t lo, int64_t hi, Fn each) {
    if (!obj.is_object())
        fail(pointer, "must be an object");
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        const std::string p = pointer + "/" + pointer_token(it.key());
        auto k = number_from_text(it.key());
        // Keys must be decimal, even though number_from_text would also take "0x" keys.
        if (!k || it.key().rfind("0x", 0) == 0 || *k < lo || *k > hi)
            fail(p, "key '" + it.key() + "' must be a number from " + std::to_string(lo) +
                        " to " + std::to_string(hi));
        each(Key(*k), it.value(), p);
    }
}

void read_area(const json &v, const std::string &p, FlashArea *area) {
    // A null area stands for an erased one: version, date, time and description all become zero or
    // empty, replacing the factory content.
    if (v.is_null()) {
        *area = FlashArea{}; // an erased area
        return;
    }
    // Only version and description may be given; date, time and the other fields keep the values
    // the area already had from default_board.
    each_key(v, p,
             {{"version", [&](const json &x, const std::string &q) { area->version = version(x, q); }},
              {"description", [&](const json &x, const std::string &q) {
                   area->description = text(x, q);
                   if (area->description.size() > kDescriptionMax)
                       fail(q, "is longer than 63 characters");
               }}});
}

void read_parts(const json &v, const std::string &p, uint32_t *parts) {
    // Exactly four parts, in the order of Firmware::installed.
    if (!v.is_array() || v.size() != 4)
        fail(p, "must be a list of four numbers");
    for (size_t i = 0; i < 4; ++i)
        parts[i] = u32(v[i], p + "/" + std::to_string(i));
}

void read_firmware(const json &v, const std::string &p, Firmware *fw) {
    auto field = [](uint32_t *target) {
        return [target](const json &x, const std::string &q) { *target = u32(x, q); };
    };
    each_key(v, p,
             {{"kind", field(&fw->kind)},
              {"installed", [&](const json &x, const std::string &q) { read_parts(x, q, fw->installed); }},
              {"recommended",
               [&](const json &x, const std::string &q) { read_parts(x, q, fw->recommended); }},
              {"installed_x", field(&fw->installed_x)},
              {"recommended_x", field(&fw->recommended_x)},
              {"installed_y", field(&fw->installed_y)},
              {"recommended_y", field(&fw->recommended_y)},
              {"installed_z", field(&fw->installed_z)},
              {"recommended_z", field(&fw->recommended_z)}});
}

VersionFault read_version_fault(const json &v, const std::string &p) {
    VersionFault f;
    std::set<std::string> seen;
    // Records which of the three keys appeared; all three are required below.
    auto field = [&seen](int32_t *target, const char *name) {
        return [target, name, &seen](const json &x, const std::string &q) {
            *target = i32(x, q);
            seen.insert(name);
        };
    };
    each_key(v, p,
             {{"device", field(&f.device, "device")},
              {"module", field(&f.module, "module")},
              {"result", field(&f.result, "result")}});
    for (const char *required : {"device", "module", "result"}) {
        if (!seen.count(required))
            fail(p, std::string("needs the key '") + required + "'");
    }
    return f;
}

void read_faults(const json &v, const std::string &p, Faults *faults) {
    each_key(
        v, p,
        {{"opcode",
          [&](const json &x, const std::string &q) {
              numbered<uint32_t>(x, q, 0, kU32Max, [&](uint32_t k, const json &y, const std::string &r) {
                  faults->opcode[k] = i32(y, r);
              });
          }},
         {"query",
          [&](const json &x, const std::string &q) {
              numbered<int32_t>(x, q, kI32Min, kI32Max, [&](int32_t k, const json &y, const std::string &r) {
                  faults->query[k] = i32(y, r);
              });
          }},
         {"flash_target",
          [&](const json &x, const std::string &q) {
              numbered<int32_t>(x, q, kI32Min, kI32Max, [&](int32_t k, const json &y, const std::string &r) {
                  faults->flash_target[k] = i32(y, r);
              });
          }},
         {"version_error",
          [&](const json &x, const std::string &q) {
              // One fault object or a list of them; both append to the faults already read.
              if (x.is_array()) {
                  for (size_t i = 0; i < x.size(); ++i)
                      faults->version_error.push_back(
                          read_version_fault(x[i], q + "/" + std::to_string(i)));
              } else {
                  faults->version_error.push_back(read_version_fault(x, q));
              }
          }},
         {"flash_delay_ms",
          [&](const json &x, const std::string &q) {
              // The longest delay accepted is 600000 ms, ten minutes.
              faults->flash_delay_ms = uint32_t(integer(x, q, 0, 600000));
          }},
         {"immediate", [&](const json &x, const std::string &q) { faults->immediate = boolean(x, q); }},
         {"refuse_open",
          [&](const json &x, const std::string &q) { faults->refuse_open = boolean(x, q); }},
         {"silent", [&](const json &x, const std::string &q) {
              if (!x.is_array())
                  fail(q, "must be a list of opcodes");
              for (size_t i = 0; i < x.size(); ++i)
                  faults->silent.insert(u32(x[i], q + "/" + std::to_string(i)));
          }}});
}

BoardConfig read_board(const json &v, const std::string &p) {
    // Starting from the built-in board means anything the file leaves out, such as unlisted flash
    // areas, keeps its built-in value.
    BoardConfig b = default_board();
    each_key(
        v, p,
        {{"family",
          [&](const json &x, const std::string &q) {
              auto f = family_from_name(text(x, q));
              if (!f)
                  fail(q, "must be \"PCI\", \"RAW\" or \"QUA\"");
              b.family = *f;
          }},
         {"instance", [&](const json &x, const std::string &q) { b.instance = int(integer(x, q, 0, 255)); }},
         {"devtype", [&](const json &x, const std::string &q) { b.devtype = i32(x, q); }},
         {"serial", [&](const json &x, const std::string &q) { b.serial = i32(x, q); }},
         {"chip", [&](const json &x, const std::string &q) { b.chip = word(x, q); }},
         {"flashsize", [&](const json &x, const std::string &q) { b.flashsize = i32(x, q); }},
         {"driver_version",
          [&](const json &x, const std::string &q) { b.driver_version = version(x, q); }},
         {"trace_flags", [&](const json &x, const std::string &q) { b.trace_flags = i32(x, q); }},
         {"unit", [&](const json &x, const std::string &q) { b.unit = uint32_t(integer(x, q, 0, 15)); }},
         {"queries",
          [&](const json &x, const std::string &q) {
              numbered<int32_t>(x, q, kI32Min, kI32Max, [&](int32_t k, const json &y, const std::string &r) {
                  b.queries[k] = int32_t(word(y, r));
              });
          }},
         {"pciversion", [&](const json &x, const std::string &q) { b.pciversion = version(x, q); }},
         {"clock", [&](const json &x, const std::string &q) { b.clock = version(x, q); }},
         {"flash",
          [&](const json &x, const std::string &q) {
              numbered<int>(x, q, kFirstArea, kLastArea, [&](int k, const json &y, const std::string &r) {
                  read_area(y, r, &b.flash[k]);
              });
          }},
         {"firmware", [&](const json &x, const std::string &q) { read_firmware(x, q, &b.firmware); }},
         {"report_flashed_after_restart",
          [&](const json &x, const std::string &q) { b.report_flashed_after_restart = boolean(x, q); }},
         {"faults", [&](const json &x, const std::string &q) { read_faults(x, q, &b.faults); }}});
    return b;
}

std::vector<BoardConfig> read_boards(const json &root) {
    std::vector<BoardConfig> boards;
    bool have_boards = false;
    each_key(root, "", {{"boards", [&](const json &x, const std::string &q) {
                             have_boards = true;
                             if (!x.is_array())
                                 fail(q, "must be a list of boards");
                             std::set<std::string> ids;
                             for (size_t i = 0; i < x.size(); ++i) {
                                 const std::string r = q + "/" + std::to_string(i);
                                 boards.push_back(read_board(x[i], r));
                                 // A board's id is its family plus its instance, so two boards
                                 // with the same pair fail even when everything else differs; the
                                 // error points at the second one.
                                 if (!ids.insert(boards.back().id()).second)
                                     fail(r, "board " + boards.back().id() + " is described twice");
                             }
                         }}});
    // The root must be an object whose only key is "boards"; any other key already failed in
    // each_key.
    if (!have_boards)
        fail("", "needs the key 'boards'");
    if (boards.empty())
        fail("/boards", "lists no board");
    return boards;
}

// "[json.exception.parse_error.101] parse error at line 3, column 5: syntax error ..." gives
// "syntax error ...".
std::string parse_reason(const std::string &what) {
    // Without ": ", the whole message is kept.
    size_t colon = what.find(": ");
    return colon == std::string::npos ? what : what.substr(colon + 2);
}

} // namespace

bool parse_board_file(const std::string &content, const std::string &name,
                      std::vector<BoardConfig> *boards, std::string *error) {
    // Checked before anything else looks at the text.
    if (content.size() > kMaxFileBytes) {
        *error = name + ":1: the file is larger than " + std::to_string(kMaxFileBytes) +
                 " bytes; board files are much smaller";
        return false;
    }
    // Runs before json::parse, so deep nesting is refused before any recursive parser or walk sees
    // it.
    if (int line = too_deep_at(content); line > 0) {
        *error = name + ":" + std::to_string(line) + ": nested deeper than " +
                 std::to_string(kMaxDepth) + " levels";
        return false;
    }
    json root;
    try {
        root = json::parse(content);
    } catch (const json::parse_error &e) {
        size_t end = std::min(content.size(), e.byte > 0 ? size_t(e.byte - 1) : size_t(0));
        int line = 1;
        for (size_t i = 0; i < end; ++i)
            line += content[i] == '\n';
        *error = name + ":" + std::to_string(line) + ": " + parse_reason(e.what());
        return false;
    }
    try {
        // Checked before the schema is read, since the parsed tree holds only one value for a
        // repeated key; a duplicate error already carries its line.
        if (std::optional<SchemaError> d = first_duplicate(content))
            throw *d;
        *boards = read_boards(root);
        return true;
    } catch (const SchemaError &e) {
        const int line = e.line > 0 ? e.line : line_of(content, e.pointer);
        *error = name + ":" + std::to_string(line) + ": " + place(root, e.pointer) + ": " + e.message;
        return false;
    }
}

bool load_board_file(const std::string &path, std::vector<BoardConfig> *boards,
                     std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot read the board file";
        return false;
    }
    // Reads one byte more than a board file may hold: enough to tell that it is too large,
    // without taking in a file of any size.
    std::string content(kMaxFileBytes + 1, '\0');
    // Reaching the end of file sets failbit and eofbit but not badbit, so only a real read error
    // is reported here.
    in.read(content.data(), std::streamsize(content.size()));
    if (in.bad()) {
        *error = path + ": cannot read the board file";
        return false;
    }
    // gcount is the number of bytes actually read; if it is above kMaxFileBytes, parse_board_file
    // rejects the file as too large.
    content.resize(size_t(in.gcount()));
    return parse_board_file(content, path, boards, error);
}

} // namespace qelboard
