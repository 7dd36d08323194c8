// rurivuruz-sim: a simulator of the biometric identity service, for development and tests.
// Without a subcommand it serves the service's whole contract over TLS; the subcommands change
// its data file, with or without the server running.
#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "rurivuruz/sim/control.h"
#include "rurivuruz/sim/failure.h"
#include "rurivuruz/sim/password_hash.h"
#include "rurivuruz/sim/service.h"
#include "rurivuruz/sim/store.h"

namespace {

// Builds the terminal key the subcommands share. The port comes in as 32 bits so that a number
// such as 70000 arrives whole and is refused, not cut down to a valid port. Call it inside main's
// try block, which turns the Failure into a message.
sim::TerminalKey Key(const std::string& driver, const std::string& ip, uint32_t port) {
  if (ip.empty()) throw sim::Failure(sim::Code::kInvalidArgument, "terminal ip is required");
  if (port == 0 || port > 65535) throw sim::Failure(sim::Code::kInvalidArgument, "terminal port is not valid");
  return {sim::ParseDriver(driver), ip, port};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Simulator of the biometric identity service: serves its gRPC contract over TLS and keeps "
      "identifications, credentials and simulated terminals in its own data folder.",
      "rurivuruz-sim"};
  app.set_help_all_flag("--help-all", "help of every subcommand");
  std::string data = "rurivuruz-sim-data";
  // The options below write straight into this structure, and what they don't set keeps its
  // initial value.
  sim::ServerOptions serve;
  app.add_option("--data", data, "data folder: the database file and the files folder of SaveImage2File")
      ->capture_default_str();
  app.add_option("--listen", serve.listen, "loopback host:port to serve on; port 0 picks a free one")
      ->capture_default_str();
  app.add_option("--cert", serve.cert_file, "PEM certificate (chain) of the simulator");
  app.add_option("--key", serve.key_file, "PEM private key of the simulator");
  int iterations = sim::kPbkdf2Iterations;
  app.add_option("--pbkdf2-iterations", iterations,
                 "PBKDF2 iterations of new password hashes (stored ones keep their own); fewer only for tests")
      ->capture_default_str();
  int pace_ms = 0;
  app.add_option("--hash-pace-ms", pace_ms,
                 "least milliseconds a password's hash or check takes, waited beyond its work: the service's pace "
                 "with fewer --pbkdf2-iterations, for tests")
      ->capture_default_str();
  // At most one subcommand; with none, the program serves.
  app.require_subcommand(0, 1);
  app.fallthrough();  // --data may also follow the subcommand

  std::string code, username;
  auto* password = app.add_subcommand("password", "passwords of people");
  // Exactly one is needed, so "password" alone is a usage error and the code after parsing can
  // test the inner commands only. The same holds for "terminal" and "capture".
  password->require_subcommand(1);
  auto* password_set = password->add_subcommand(
      "set",
      "add or set the password of a person's user name; the password is read from the first line of standard input");
  password_set->add_option("code", code, "identification code (the system's user id in decimal)")->required();
  password_set->add_option("username", username, "user name")->required();

  // Shared by every subcommand that names a terminal. Only one of them can be given in a run, so
  // they do not overwrite each other. They are declared here because the parser keeps references
  // to them until parsing is done.
  std::string driver = "BIOSTAR", ip;
  uint32_t port = 0;
  auto add_terminal = [&](CLI::App* c) {
    c->add_option("ip", ip, "terminal address")->required();
    c->add_option("port", port, "terminal port")->required();
    c->add_option("--driver", driver, "terminal driver")->capture_default_str();
  };
  auto* terminal = app.add_subcommand("terminal", "simulated terminals");
  terminal->require_subcommand(1);
  auto* terminal_add = terminal->add_subcommand("add", "add a terminal, or change the clock offset of one that exists");
  add_terminal(terminal_add);
  int64_t clock_offset = 0;
  // The option is kept so that its count can tell an offset of 0 that was typed from one that was
  // left out.
  auto* offset_opt = terminal_add->add_option("--clock-offset", clock_offset,
                                              "seconds the terminal's clock is ahead (negative: behind)");

  auto* capture = app.add_subcommand("capture", "queue what a terminal's next capture reads");
  capture->require_subcommand(1);
  auto* capture_fp = capture->add_subcommand("fingerprint", "queue a fingerprint");
  add_terminal(capture_fp);
  sim::CaptureFingerprint fp;
  std::string template_file;
  capture_fp->add_option("--template-file", template_file, "file with the template bytes; default: 384 random bytes");
  capture_fp->add_option("--algorithm", fp.algorithm, "template format")->capture_default_str();
  capture_fp->add_option("--finger", fp.finger, "finger, as RIGHT_INDEX");
  auto* capture_card = capture->add_subcommand("card", "queue a card");
  add_terminal(capture_card);
  sim::CaptureCard card;
  capture_card->add_option("number", card.number, "card number, decimal digits")->required();
  capture_card->add_option("--type", card.type, "tag type")->capture_default_str();
  capture_card->add_option("--name", card.name, "card label");

  auto* punch = app.add_subcommand("punch", "add events to a terminal's log, as people punching");
  add_terminal(punch);
  sim::Punches punches;
  punch->add_option("user", punches.user, "the terminal user's number")->required();
  punch->add_option("--time", punches.times,
                    "event time, RFC 3339; repeat for more punches; default: the terminal's clock now");
  punch->add_option("--event", punches.event, "event, by name or number")->capture_default_str();
  punch->add_option("--workcode", punches.workcode, "work code number");
  punch->add_option("--details", punches.details, "details text");
  punch->add_option("--repeat", punches.repeat, "punches for each time, one second apart")->capture_default_str();

  auto* dump = app.add_subcommand("dump", "print the whole state as JSON");

  // Returns from main on --help or a usage error, so in those cases the data folder has not been
  // touched.
  CLI11_PARSE(app, argc, argv);
  try {
    // Both hash settings are made before anything can hash a password, whether that is "password
    // set" or the server.
    sim::SetPbkdf2Iterations(iterations);
    sim::SetHashPace(std::chrono::milliseconds(pace_ms));
    // Opened for every command, the server included, from the same --data folder.
    sim::Store store(data);
    // A subcommand converts to true when it was given on the command line, so this chain finds the
    // one that was chosen.
    if (*password_set) {
      std::string secret;
      // Reading standard input keeps the password out of the process's argument list. Only the
      // first line counts, without its line end.
      std::getline(std::cin, secret);
      // Input with Windows line ends leaves a carriage return, which would become part of the
      // password. The test for an empty line comes first because back() needs at least one
      // character.
      if (!secret.empty() && secret.back() == '\r') secret.pop_back();
      bool added = sim::SetPersonPassword(store, code, username, secret);
      std::cout << (added ? "added" : "changed") << " the password of " << username << " for identification " << code
                << "\n";
    } else if (*terminal_add) {
      auto key = Key(driver, ip, port);
      // Without --clock-offset the store gets nullopt, which is different from an offset of 0.
      store.AddTerminal(key, offset_opt->count() > 0 ? std::optional<int64_t>(clock_offset) : std::nullopt);
      // The offset is read back from the store, so the message shows what is stored and not what
      // was typed.
      std::cout << "terminal " << key.Text() << " is there, clock offset " << store.Terminal(key).clock_offset
                << " s\n";
    } else if (*capture_fp) {
      // The file is read and checked before the terminal key is built, so a missing or empty file
      // is reported first and nothing is queued. Without the option, fp goes on with the template
      // bytes it started with.
      if (!template_file.empty()) {
        std::ifstream in(template_file, std::ios::binary);
        if (!in) throw sim::Failure(sim::Code::kInvalidArgument, "cannot read " + template_file);
        // Reads the stream's raw bytes to the end; formatted input would skip white space, which
        // may be part of a template.
        fp.template_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (fp.template_bytes.empty()) throw sim::Failure(sim::Code::kInvalidArgument, template_file + " is empty");
      }
      auto key = Key(driver, ip, port);
      sim::QueueFingerprintCapture(store, key, fp);
      std::cout << "queued a fingerprint on terminal " << key.Text() << "\n";
    } else if (*capture_card) {
      auto key = Key(driver, ip, port);
      sim::QueueCardCapture(store, key, card);
      std::cout << "queued card " << card.number << " on terminal " << key.Text() << "\n";
    } else if (*punch) {
      auto key = Key(driver, ip, port);
      size_t n = sim::AddPunches(store, key, punches);
      std::cout << "added " << n << " log" << (n == 1 ? "" : "s") << " to terminal " << key.Text() << "\n";
    } else if (*dump) {
      std::cout << sim::DumpState(store) << "\n";
    } else {
      // The server's return value becomes the exit status of the process.
      return sim::Serve(store, serve);
    }
  } catch (const std::exception& e) {
    // Errors go to standard error, so the output of a command such as "dump" is not mixed with
    // messages; the exit status 1 tells scripts of the failure.
    std::cerr << "rurivuruz-sim: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
