/*
 * Runs one client connection as a sequence: pre-login, an optional TLS handshake, login, then a
 * loop that turns batches and remote calls into statements for the catalogue and writes the
 * outcomes back. The order is fixed, since the pre-login answer decides whether the login comes
 * encrypted, and the login decides the packet size of later replies. Connection keeps the state of
 * its own client, such as prepared statements, while Settings and the Recorder are shared between
 * connection threads. The parsers throw WireError on malformed input, which Serve catches and
 * records before the connection ends.
 */
#include "internal/pkg/mssql/sim/server.h"

#include <openssl/err.h>

#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/pkg/mssql/sim/link.h"
#include "internal/pkg/mssql/sim/wire.h"
#include "internal/pkg/text/text.h"

namespace mssql::sim {
namespace {

// Values of the one-byte encryption option that both sides send in pre-login. Off still means that
// the login itself is encrypted.
constexpr std::uint8_t kEncryptOff = 0, kEncryptOn = 1, kEncryptNotSupported = 2, kEncryptRequired = 3;
constexpr char kServerName[] = "mssql-sim";

using Json = nlohmann::ordered_json;

// Type and null flag are there for any value; "value" is left out for NULL, so a reader can tell
// NULL from an empty text or a zero. Dates and times are written as seconds since 1970.
Json ValueJson(const SqlValue& v) {
  Json j{{"type", TypeName(v.type)}, {"null", v.null}};
  if (v.null) return j;
  switch (v.type) {
    case SqlType::kNVarChar: j["value"] = v.s; break;
    // JSON texts must be UTF-8, which arbitrary bytes are not, hence the hex form.
    case SqlType::kVarBinary: j["value"] = text::HexEncode(v.s); break;
    case SqlType::kFloat: j["value"] = v.f; break;
    case SqlType::kDateTime2:
    case SqlType::kDate:
    case SqlType::kDateTime: j["value"] = v.secs; break;
    default: j["value"] = v.i; break;
  }
  if (v.type == SqlType::kDateTime2) j["scale"] = v.scale;
  return j;
}

// Holds the password already decoded to plain text, ready to be compared with the settings.
struct Login {
  std::string user, password, database, application;
  std::uint32_t packet_size = 0;
};

// LOGIN7: a fixed part, then offsets and lengths (in characters) of its texts.
Login ParseLogin(std::string_view payload) {
  Reader r(payload);
  Login l;
  r.U32();  // length
  r.U32();  // version
  l.packet_size = r.U32();
  r.Skip(4 + 4 + 4 + 4 + 4 + 4);  // program version, pid, connection id, flags, zone, lcid
  // Reads one offset and length pair, fetches the text it points at, and returns to the pair's end
  // so that the next call finds the next pair. The length counts UTF-16 units, so offset 94 with 4
  // units means bytes 94 to 101.
  auto text_at = [&](bool password) {
    const std::uint16_t at = r.U16();
    const std::uint16_t chars = r.U16();
    const std::size_t here = r.offset();
    Reader t(payload);
    t.Seek(at);
    std::string raw(t.Bytes(std::size_t{chars} * 2));
    if (password) {  // each byte: nibbles swapped, then XOR 0xA5
      for (char& c : raw) {
        // Undoes the steps in reverse, XOR first and swap second. The letter a is 0x61, swapped
        // 0x16, sent as 0xB3; here 0xB3 ^ 0xA5 gives 0x16 and the swap gives 0x61. The mask drops
        // the bits that the left shift pushes above the byte.
        auto b = static_cast<unsigned char>(c) ^ 0xA5;
        c = static_cast<char>(((b << 4) | (b >> 4)) & 0xFF);
      }
    }
    Reader back(raw);
    r.Seek(here);
    return back.Ucs2(chars);
  };
  // The calls follow the order of the table in the message. Texts nobody needs are read as well,
  // because each call is what moves the reader on to the next pair.
  text_at(false);  // host
  l.user = text_at(false);
  l.password = text_at(true);
  l.application = text_at(false);
  text_at(false);  // server
  r.Skip(4);       // extension
  text_at(false);  // library
  text_at(false);  // language
  l.database = text_at(false);
  return l;
}

struct Prelogin {
  // A client that sends no encryption option counts as one that asked for off.
  std::uint8_t encryption = kEncryptOff;
};

// The option list has entries of five bytes, a token, an offset and a length, and ends with 0xFF.
// Offsets count from the start of the payload, so the reader jumps to the data and back. A list
// without its end mark runs out of bytes and throws WireError.
Prelogin ParsePrelogin(std::string_view payload) {
  Reader r(payload);
  Prelogin p;
  for (;;) {
    const std::uint8_t token = r.U8();
    if (token == 0xFF) break;
    const std::uint16_t at = r.U16BigEndian();
    const std::uint16_t length = r.U16BigEndian();
    if (token == 0x01 && length >= 1) {
      const std::size_t here = r.offset();
      r.Seek(at);
      p.encryption = r.U8();
      r.Seek(here);
    }
  }
  return p;
}

std::string PreloginReply(std::uint8_t encryption) {
  struct Option {
    std::uint8_t token;
    std::string data;
  };
  // The version is built with an explicit length of 6, as it holds zero bytes at which a plain C
  // string would end.
  const Option options[] = {
      {0x00, std::string("\x0F\x00\x07\xD0\x00\x00", 6)},  // version
      {0x01, std::string(1, static_cast<char>(encryption))},
      {0x02, std::string(1, '\0')},  // instance: valid
      {0x03, std::string()},         // thread id
      {0x04, std::string(1, '\0')},  // no MARS
  };
  Writer w;
  // Data starts behind the list: five entries of 5 bytes and the end mark make 26. So the version
  // is at 26, encryption at 32, instance at 33, and the empty thread id shares offset 34 with the
  // last option.
  std::uint16_t at = sizeof options / sizeof options[0] * 5 + 1;
  for (const Option& o : options) {
    w.U8(o.token);
    w.U16BigEndian(at);
    w.U16BigEndian(static_cast<std::uint16_t>(o.data.size()));
    at = static_cast<std::uint16_t>(at + o.data.size());
  }
  w.U8(0xFF);
  for (const Option& o : options) w.Bytes(o.data);
  return std::move(w.out());
}

// Values sent without names take theirs from the declaration list ("@P1 bigint, @P2
// nvarchar(10)"), in order.
void NameByDeclaration(const std::string& declared, std::vector<Param>& params) {
  std::vector<std::string> names;
  // Commas inside parentheses belong to a type and must not split the list: "@P1 decimal(10,2),
  // @P2 int" gives the two names @P1 and @P2.
  int depth = 0;
  std::string item;
  // Takes the name from the @ up to the first blank. An item without an @, such as the one from an
  // empty list, adds no name.
  auto flush = [&] {
    const auto at = item.find('@');
    if (at != std::string::npos) {
      const auto end = item.find_first_of(" \t", at);
      names.push_back(item.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    item.clear();
  };
  for (char ch : declared) {
    if (ch == '(') ++depth;
    if (ch == ')') --depth;
    if (ch == ',' && depth == 0) {
      flush();
    } else {
      item += ch;
    }
  }
  // The last item has no comma behind it, so it is collected here.
  flush();
  // Pairs by position and stops at the shorter list; a name that came with the value is kept.
  for (std::size_t i = 0; i < params.size() && i < names.size(); ++i) {
    if (params[i].name.empty()) params[i].name = names[i];
  }
}

// Belongs to one thread, so its own fields need no lock. It refers to the settings and the
// recorder without owning them, and both must outlive it.
class Connection {
 public:
  Connection(int fd, const Settings& s, Recorder& rec) : link_(fd), s_(s), rec_(rec) {}

  void Run() {
    if (s_.silent) {
      // Keeps the connection open and discards what arrives until reading fails, so the client
      // sees a server that accepts and then says nothing.
      char sink[4096];
      while (link_.Read(sink, 1)) {
      }
      return;
    }
    auto hello = ReadMessage(link_);
    if (!hello || hello->type != kPrelogin) return;
    const Prelogin p = ParsePrelogin(hello->payload);
    std::uint8_t answer = kEncryptNotSupported;
    // A client asking for on or required gets on, and one asking for off gets off, which encrypts
    // the login only. A client that cannot encrypt gets "not supported" and goes on in plain text.
    if (s_.tls != nullptr) {
      answer = p.encryption == kEncryptOn || p.encryption == kEncryptRequired ? kEncryptOn
               : p.encryption == kEncryptOff                                  ? kEncryptOff
                                                                              : kEncryptNotSupported;
    }
    rec_.Write(Json{{"event", "prelogin"}, {"encryption", p.encryption}, {"answer", answer}}.dump());
    if (!WriteMessage(link_, kReply, PreloginReply(answer), kDefaultPacketSize)) return;
    if (answer == kEncryptNotSupported && (p.encryption == kEncryptOn || p.encryption == kEncryptRequired)) {
      return;  // the client wanted encryption and will leave
    }
    const bool tls = answer != kEncryptNotSupported;
    // The handshake is needed for the answer off as well, since the login is encrypted in that
    // case too.
    if (tls && !Handshake()) return;

    auto login = ReadMessage(link_);
    if (!login || login->type != kLogin7) return;
    // Must come after the login was read through TLS and before the reply, which the client then
    // expects in plain text.
    if (answer == kEncryptOff) link_.UseTls(false);  // only the login was to be encrypted
    const Login l = ParseLogin(login->payload);
    // Recorded before the check, so that refused logins show up in the file too.
    rec_.Write(Json{{"event", "login"},
                    {"user", l.user},
                    {"password", l.password},
                    {"database", l.database},
                    {"application", l.application},
                    {"encrypted", tls},
                    {"packet_size", l.packet_size}}
                   .dump());
    if (l.user != s_.user || l.password != s_.password) {
      Writer w;
      PutMessage(w, true, 18456, 1, 14, "Login failed for user '" + l.user + "'.", kServerName);
      PutDone(w, kDoneToken, kDoneError, 0, 0);
      WriteMessage(link_, kReply, w.out(), kDefaultPacketSize);
      return;
    }
    // A size outside the range is not an error: the default stays, and the environment change
    // below tells the client which size holds.
    if (l.packet_size >= 512 && l.packet_size <= kMaxPacketSize) packet_size_ = l.packet_size;
    // Any database name is accepted and confirmed as it came; an empty one becomes master.
    const std::string database = l.database.empty() ? "master" : l.database;
    Writer w;
    // The first number of each environment change says what changed: 1 the database, 2 the
    // language, 4 the packet size.
    PutEnvChange(w, 1, database, "master");
    PutMessage(w, false, 5701, 2, 0, "Changed database context to '" + database + "'.", kServerName);
    PutEnvChange(w, 2, "us_english", "");
    PutLoginAck(w, "Microsoft SQL Server");  // clients look for this program name
    PutEnvChange(w, 4, std::to_string(packet_size_), std::to_string(kDefaultPacketSize));
    PutDone(w, kDoneToken, 0, 0, 0);
    if (!WriteMessage(link_, kReply, w.out(), packet_size_)) return;
    Loop();
  }

 private:
  // Drives the TLS engine by hand, because during the handshake the TLS records travel as payload
  // of pre-login messages. Each round steps the engine, sends what it produced, and feeds it the
  // client's next message.
  bool Handshake() {
    if (!link_.StartTls(s_.tls)) return false;
    for (;;) {
      const int r = link_.Step();
      // Sent before the result is looked at, as the step that finishes or fails may also leave
      // bytes that the client needs, such as the last handshake records or an alert.
      if (const std::string out = link_.Drain(); !out.empty()) {
        if (!WriteMessage(link_, kPrelogin, out, kDefaultPacketSize)) return false;
      }
      if (r == 1) break;
      if (r < 0) {
        rec_.Write(Json{{"event", "tls"}, {"error", link_.TlsError()}}.dump());
        return false;
      }
      auto m = ReadMessage(link_);
      if (!m || m->type != kPrelogin) return false;
      link_.Feed(m->payload);
    }
    // From here the nesting is reversed, with packets inside TLS records. Switching earlier would
    // encrypt the handshake messages themselves.
    link_.UseTls(true);
    return true;
  }

  // Handles one request at a time until the client closes between two messages or a reply cannot
  // be written.
  void Loop() {
    while (auto m = ReadMessage(link_)) {
      // A cancel that arrives when no statement is running still gets its acknowledgement, which
      // the client waits for.
      if (m->type == kAttention) {
        if (!Acknowledge()) return;
        continue;
      }
      if (m->type != kSqlBatch && m->type != kRpc) throw WireError("unexpected message type");
      Reader r(m->payload);
      // The length counts its own four bytes, so it is also the offset of the request: 22 means
      // that the request starts at byte 22.
      const std::uint32_t headers = r.U32();  // the headers ahead of the request
      r.Seek(headers);
      std::string sql;
      std::vector<Param> params;
      const bool rpc = m->type == kRpc;
      if (!rpc) {
        sql = r.Ucs2(r.left() / 2);
        rec_.Write(Json{{"event", "batch"}, {"sql", sql}}.dump());
      } else {
        const std::uint16_t name_length = r.U16();
        std::string procedure;
        // A name length of 0xFFFF says that a procedure number follows in place of a name. Number
        // 10 gets its name here; others become texts such as "#13", which the comparisons below
        // know beside the names.
        if (name_length == 0xFFFF) {
          const std::uint16_t id = r.U16();
          procedure = id == 10 ? "sp_executesql" : "#" + std::to_string(id);
        } else {
          procedure = r.Ucs2(name_length);
        }
        r.U16();  // options
        while (r.left() > 0) {
          Param p;
          p.name = r.BVarChar();
          r.U8();  // status
          p.value = ReadTypedValue(r);
          params.push_back(std::move(p));
        }
        Json record{{"event", "rpc"}, {"procedure", procedure}};
        // sp_executesql: statement, declarations, values. sp_prepexec: handle (output),
        // declarations, statement, values. sp_execute: handle, values. sp_unprepare: handle.
        const std::string kind = text::ToLower(procedure);
        // Counts the leading parameters that belong to the call itself and not to the statement.
        // For sp_executesql with a statement, declarations and one value it becomes 2, and one
        // parameter is left for the catalogue.
        std::size_t fixed = 0;
        if ((kind == "sp_executesql" || kind == "#10") && !params.empty()) {
          sql = params[0].value.s;
          fixed = std::min<std::size_t>(2, params.size());
        } else if ((kind == "sp_prepexec" || kind == "#13") && params.size() >= 3) {
          sql = params[2].value.s;
          handle_ = next_handle_++;
          prepared_[handle_] = sql;
          fixed = 3;
        } else if ((kind == "sp_execute" || kind == "#12") && !params.empty() &&
                   prepared_.contains(params[0].value.i)) {
          sql = prepared_[params[0].value.i];
          fixed = 1;
        } else if ((kind == "sp_unprepare" || kind == "#15") && !params.empty()) {
          // There is no statement to run, so an empty outcome yields the bare return status and
          // end token. Erasing an unknown handle does nothing.
          prepared_.erase(params[0].value.i);
          rec_.Write(record.dump());
          Outcome none;
          if (!Answer(none, true)) return;
          continue;
        } else {
          Writer w;
          PutMessage(w, true, 2812, 62, 16, "Could not find stored procedure '" + procedure + "'.", kServerName);
          PutDone(w, kDoneProcToken, kDoneError, 0, 0);
          rec_.Write(record.dump());
          if (!WriteMessage(link_, kReply, w.out(), packet_size_)) return;
          continue;
        }
        record["sql"] = sql;
        // sp_execute brings no declarations, so those stored when its handle was prepared are
        // used. They are looked up before the erase below, which removes the handle and the
        // declarations from params.
        const bool execute = kind == "sp_execute" || kind == "#12";
        const std::string declared = execute ? prepared_decl_[params[0].value.i] : params[1].value.s;
        if (handle_ != 0) prepared_decl_[handle_] = declared;
        params.erase(params.begin(), params.begin() + fixed);
        NameByDeclaration(declared, params);
        Json list = Json::array();
        for (const Param& p : params) {
          Json j = ValueJson(p.value);
          j["name"] = p.name;
          list.push_back(j);
        }
        record["params"] = list;
        rec_.Write(record.dump());
      }
      // After a cancel the acknowledgement is the whole reply, and the statement never reaches the
      // catalogue.
      if (Delayed(sql) && !Wait()) continue;
      if (!Answer(s_.catalogue->Run(sql, params), rpc)) return;
    }
  }

  bool Delayed(const std::string& sql) const {
    // The empty match is ruled out first, since any text contains the empty string and each
    // statement would be held back. The search runs on the normalised statement, so delay_match
    // has to be written in that form.
    return s_.delay.count() > 0 && !s_.delay_match.empty() && Normalise(sql).find(s_.delay_match) != std::string::npos;
  }

  // Holds the statement back for the delay; false when the client cancelled it meanwhile (its
  // cancel is then acknowledged).
  bool Wait() {
    const auto until = std::chrono::steady_clock::now() + s_.delay;
    while (std::chrono::steady_clock::now() < until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // Waits in slices of at most 100 ms and wakes early when the client sends something, so a
      // cancel is answered without waiting for the full delay.
      if (!link_.Readable(std::min(left, std::chrono::milliseconds(100)))) continue;
      auto m = ReadMessage(link_);
      if (!m) throw WireError("connection closed during a statement");
      if (m->type != kAttention) throw WireError("a request arrived during a statement");
      rec_.Write(Json{{"event", "attention"}}.dump());
      Acknowledge();
      return false;
    }
    return true;
  }

  bool Acknowledge() {
    Writer w;
    PutDone(w, kDoneToken, kDoneAttention, 0, 0);
    return WriteMessage(link_, kReply, w.out(), packet_size_);
  }

  // Writes the whole reply into one buffer and sends it as a single message. A batch ends with a
  // plain done token; a remote call marks its inner results with the in-procedure token, then
  // gives the return status and the procedure's own end token.
  bool Answer(const Outcome& o, bool rpc) {
    Writer w;
    const std::uint8_t done = rpc ? kDoneInProcToken : kDoneToken;
    if (o.error != 0) {
      PutMessage(w, true, o.error, o.state, o.severity, o.message, kServerName);
      if (rpc) {
        PutDone(w, kDoneInProcToken, kDoneError | kDoneMore, 0, 0);
        PutReturnStatus(w, 0);
        PutDone(w, kDoneProcToken, kDoneError, 0, 0);
      } else {
        PutDone(w, kDoneToken, kDoneError, 0, 0);
      }
      return WriteMessage(link_, kReply, w.out(), packet_size_);
    }
    // Without this flag the client ignores the row count in the token, which is how nocount shows
    // on the wire.
    const std::uint16_t count_flag = o.nocount ? 0 : kDoneCount;
    for (const ResultSet& set : o.sets) {
      PutColumns(w, set.columns);
      for (const auto& row : set.rows) PutRow(w, set.columns, row);
      // The more flag is set even on the last set, because a final done token always follows on
      // this path.
      PutDone(w, done, static_cast<std::uint16_t>(count_flag | kDoneMore), 0xC1, set.rows.size());
    }
    if (o.count) PutDone(w, done, static_cast<std::uint16_t>(count_flag | kDoneMore), 0xC3, *o.count);
    if (rpc) {
      PutReturnStatus(w, 0);
      // Output values go between the return status and the end token. The handle is cleared
      // afterwards, so the next call does not hand it out again.
      if (handle_ != 0) PutReturnValue(w, "@handle", SqlValue::Int(SqlType::kInt, handle_));
      handle_ = 0;
      PutDone(w, kDoneProcToken, 0, 0, 0);
    } else {
      PutDone(w, kDoneToken, 0, 0, 0);
    }
    return WriteMessage(link_, kReply, w.out(), packet_size_);
  }

  Link link_;
  const Settings& s_;
  Recorder& rec_;
  std::size_t packet_size_ = kDefaultPacketSize;
  // Keyed by the handle given to the client; handles start at 1, which leaves 0 free to mean none.
  std::map<std::int64_t, std::string> prepared_;       // statements prepared on this connection
  std::map<std::int64_t, std::string> prepared_decl_;  // and their parameter declarations
  std::int64_t next_handle_ = 1;
  std::int64_t handle_ = 0;  // the handle the current request prepared
};

}  // namespace

Recorder::Recorder(const std::string& path) {
  // on_ stays false for an empty path and for a file that cannot be opened, and Write then does
  // nothing.
  if (path.empty()) return;
  out_.open(path, std::ios::app);
  on_ = out_.is_open();
}

void Recorder::Write(const std::string& line) {
  if (!on_) return;
  // Connection threads share the recorder, and the lock keeps their lines whole. on_ is set only
  // in the constructor, so it can be read before locking. The flush lets a test read a line as
  // soon as it is written.
  std::lock_guard lock(mu_);
  out_ << line << '\n';
  out_.flush();
}

void Serve(int fd, const Settings& settings, Recorder& recorder) {
  // Declared outside the try block, so the connection still exists while the error is recorded and
  // ends when Serve returns. A protocol error thus ends this client only.
  Connection c(fd, settings, recorder);
  try {
    c.Run();
  } catch (const WireError& e) {
    recorder.Write(Json{{"event", "error"}, {"text", e.what()}}.dump());
  }
}

SSL_CTX* MakeTlsContext(const std::string& cert_file, const std::string& key_file, std::string* error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // The clients this stands in for handshake in TLS 1.2 inside pre-login packets.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    char buf[256] = "cannot load the certificate";
    // Takes the oldest error of OpenSSL's queue; the default text remains when the queue is empty.
    if (unsigned long e = ERR_get_error(); e != 0) ERR_error_string_n(e, buf, sizeof buf);
    *error = buf;
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // The caller owns the context from here on.
  return ctx;
}

}  // namespace mssql::sim
