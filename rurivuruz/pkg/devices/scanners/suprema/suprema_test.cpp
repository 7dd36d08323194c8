/*
 * Tests the scanner driver against a scripted SDK that records each call by name, so a test can
 * compare results, error texts and the exact order of SDK calls. Rig builds a manager and
 * enumerates once, then forgets those calls; a test then changes the script, acts and checks.
 * Failures are set up with Inject, given a function, a result and how many calls to let through
 * first. BlockedCapture holds a capture inside the SDK on a second thread for the busy and cancel
 * tests, and LogLines collects the driver's log where the log is the only trace of an action.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "rurivuruz/pkg/devices/devices.h"
#include "rurivuruz/pkg/devices/scanners/suprema/fake_sdk.h"
#include "rurivuruz/pkg/devices/scanners/suprema/sdk.h"
#include "rurivuruz/pkg/devices/scanners/suprema/suprema.h"
#include "rurivuruz/pkg/plugins/identifier.h"
#include "rurivuruz/pkg/plugins/log.h"
#include "rurivuruz/pkg/plugins/plugin.h"

namespace rurivuruz::devices::scanners::suprema {
namespace {

using ufs::FakeUfsSdk;
using Strings = std::vector<std::string>;

// The drivers' log lines while it lives, each with the number of SDK calls made before it.
class LogLines final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Without an SDK the call counts are recorded as 0; only the test of Plugin::Exit needs them.
  explicit LogLines(std::shared_ptr<FakeUfsSdk> sdk = nullptr) : sdk_(std::move(sdk)) {}

  struct Line {
    std::string text;
    std::size_t calls_before;
  };

  // The sink stays registered with the logger until it is removed, so each use is paired with a
  // Detach in the same scope.
  static std::shared_ptr<LogLines> Attach(std::shared_ptr<FakeUfsSdk> sdk = nullptr) {
    auto sink = std::make_shared<LogLines>(std::move(sdk));
    plugins::AddLogSink(sink);
    return sink;
  }
  ~LogLines() override = default;

  std::vector<Line> Lines() {
    // This is the mutex base_sink holds while it calls sink_it_, so the copy cannot overlap a line
    // being added by another thread.
    std::lock_guard lock(mutex_);
    return lines_;
  }
  Strings Texts() {
    Strings texts;
    // Reads through Lines, which takes the lock itself; locking here too would deadlock on a plain
    // std::mutex.
    for (const Line& line : Lines()) texts.push_back(line.text);
    return texts;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is the message alone, without time or level, so tests can compare whole lines.
    // It is copied because the view is valid only during this call.
    lines_.push_back({std::string(msg.payload.data(), msg.payload.size()), sdk_ ? sdk_->Calls().size() : 0});
  }
  void flush_() override {}

 private:
  std::shared_ptr<FakeUfsSdk> sdk_;
  std::vector<Line> lines_;
};

// Removes the sink at the end of a test.
struct Detach {
  std::shared_ptr<LogLines> sink;
  // Runs also when an ASSERT leaves the test early, so a sink does not go on collecting lines of
  // later tests.
  ~Detach() { plugins::RemoveLogSink(sink); }
};

FakeUfsSdk::Scanner Attached(std::string id) {
  FakeUfsSdk::Scanner scanner;
  scanner.id = std::move(id);
  return scanner;
}

// A manager over a fake with the given scanners, and its first scanner.
struct Rig {
  explicit Rig(std::vector<FakeUfsSdk::Scanner> scanners = {Attached("SFR500-0001")},
               std::shared_ptr<Clock> with_clock = SteadyClock())
      : sdk(std::make_shared<FakeUfsSdk>()), clock(std::move(with_clock)), manager(sdk, clock) {
    sdk->SetScanners(std::move(scanners));
    auto list = manager.Devices();
    EXPECT_TRUE(list.has_value());
    // The list holds the general device type; the cast gives access to LastTemplate and
    // LastTemplateError. With no scanners attached the pointer stays null.
    if (list && !list->empty()) scanner = std::dynamic_pointer_cast<Scanner>(list->front());
    // Drops the enumeration's own calls, so that a test sees only those it caused.
    sdk->ClearCalls();
  }

  // Members are initialised in this order, and manager is built from sdk and clock, so both must
  // stand above it.
  std::shared_ptr<FakeUfsSdk> sdk;
  std::shared_ptr<Clock> clock;
  Manager manager;
  std::shared_ptr<Scanner> scanner;
};

// Success becomes the empty string, which lets one comparison check both that a call succeeded or
// failed and what its error says.
std::string ErrorText(const plugins::Status& s) { return s ? "" : s.error().text(); }
template <class T>
std::string ErrorText(const plugins::Result<T>& r) {
  return r ? "" : r.error().text();
}

// Reads the value without a check, since Scanner::Status has no path that returns an error.
rm::Status StatusOf(Scanner& scanner) { return *scanner.Status(); }

// A capture on another task, waiting in the SDK by the time it is made.
class BlockedCapture {
 public:
  explicit BlockedCapture(Rig& rig) : task_([this, &rig] { result_ = rig.scanner->Capture(); }) {
    // Returns only once the capture waits inside the SDK, so a test can rely on the scanner being
    // busy without sleeping or polling.
    rig.sdk->WaitUntilBlocked();
  }
  ~BlockedCapture() {
    // A std::thread destroyed while joinable ends the program. The capture has to have been let go
    // by then, through Release or Cancel, or this join keeps waiting.
    if (task_.joinable()) task_.join();
  }
  // Waits for the capture to return.
  plugins::Result<std::vector<rm::Image>> Result() {
    // Joining first makes the thread's write to result_ visible here. It may be called once,
    // because joining a thread that was already joined throws.
    task_.join();
    return result_;
  }

 private:
  // Must be declared before task_: the thread starts during construction and writes here, so this
  // member has to exist first. The starting error would show a capture that was not carried out.
  plugins::Result<std::vector<rm::Image>> result_ = std::unexpected(plugins::Error("not run"));
  std::thread task_;
};

// The SDK calls of one successful capture in order. The entries for UFS_SetParameter include the
// parameter and its value, so they pin the timeout of 0 and the template size of 384.
const Strings kFullCapture = {
    "UFS_IsCapturing",        "UFS_SetParameter 201 0", "UFS_SetParameter 302 384",      "UFS_ClearCaptureImageBuffer",
    "UFS_CaptureSingleImage", "UFS_ExtractEx",          "UFS_GetCaptureImageBufferInfo", "UFS_GetCaptureImageBuffer",
};

// The expected calls when a capture stops at step n. FirstCalls(5), for example, ends with
// UFS_CaptureSingleImage.
Strings FirstCalls(std::size_t n) { return Strings(kFullCapture.begin(), kFullCapture.begin() + n); }

TEST(SupremaCodes, TheTableRenderedAsNumberAndName) {
  const plugins::CodeNames& names = ufs::CodeNames();
  // The size check catches a number entered twice, which would collapse in the map; the set below
  // catches two numbers sharing a name.
  EXPECT_EQ(names.size(), 57u);
  std::set<std::string_view> distinct;
  for (const auto& [code, name] : names) distinct.insert(name);
  EXPECT_EQ(distinct.size(), 57u);
  struct Case {
    std::int32_t code;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {0, "0: UfsOK"},
           {-212, "-212: UfsErrCaptureFailed"},
           {-405, "-405: UfsErrFingerTip"},
           {404, "404: UfsParamLogfile"},
           {1003, "1003: Suprema SFR300v2, SFR400"},
           {2002, "2002: UfsTemplateTypeISO19794_2"},
           {1000000, "1000000: UfsMaxImageBufferLength"},
           {5, "5: 5"},
           {-213, "-213: -213"},
       }) {
    // The last two cases, 5 and -213, are absent from the table, so the digits stand in for the
    // name.
    EXPECT_EQ(ufs::Code(c.code).Error(), c.error);
  }
}

TEST(SupremaEnumeration, IdentifiersComeFromTheIdTextAndStay) {
  auto sdk = std::make_shared<FakeUfsSdk>();
  sdk->SetScanners({Attached("SFR500-0001"), Attached("SFR500-0002")});
  Manager manager(sdk, SteadyClock());
  EXPECT_EQ(manager.Count(), 0);  // nothing until the first enumeration
  auto first = manager.Devices();
  ASSERT_TRUE(first.has_value()) << first.error().text();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(manager.Count(), 2);
  EXPECT_EQ((*first)[0]->ID(), plugins::DerivedId("SFR500-0001"));
  EXPECT_EQ((*first)[1]->ID(), plugins::DerivedId("SFR500-0002"));
  // One call for the number, then handle and ID for each of the two scanners in turn.
  EXPECT_EQ(sdk->Calls(), (Strings{"UFS_GetScannerNumber", "UFS_GetScannerHandle", "UFS_GetScannerID",
                                   "UFS_GetScannerHandle", "UFS_GetScannerID"}));

  // Found again: the same objects, with their state.
  auto kept = std::dynamic_pointer_cast<Scanner>((*first)[1]);
  // Gives this object a template, a piece of state that a newly made Scanner would lack after the
  // next enumeration.
  ASSERT_TRUE(kept->Capture().has_value());
  auto second = manager.Devices();
  ASSERT_TRUE(second.has_value());
  // The lists hold shared pointers, so equality means the very same objects and not merely equal
  // identifiers.
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE(kept->LastTemplate().has_value());

  // Another manager, as another run would have, gives the same identifiers.
  Manager other(sdk, SteadyClock());
  auto again = other.Devices();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)[1]->ID(), kept->ID());
  // The identifier depends on the ID text alone, while each manager makes its own Scanner objects.
  EXPECT_NE((*again)[1], (*first)[1]);

  // One unplugged: it leaves the list; the other stays itself.
  sdk->SetScanners({Attached("SFR500-0002")});
  auto third = manager.Devices();
  ASSERT_TRUE(third.has_value());
  ASSERT_EQ(third->size(), 1u);
  EXPECT_EQ((*third)[0], kept);
  EXPECT_EQ(manager.Count(), 1);
}

TEST(SupremaEnumeration, NoScannerClosesEveryKnownOne) {
  Rig rig({Attached("A"), Attached("B")});
  // Attached after the Rig has enumerated, so only lines from the second enumeration are counted.
  auto sink = LogLines::Attach();
  Detach detach{sink};
  rig.sdk->SetScanners({});
  auto list = rig.manager.Devices();
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(rig.manager.Count(), 0);
  int closed = 0;
  // Counts log lines because Close makes no SDK call and changes nothing else a test could look
  // at.
  for (const std::string& line : sink->Texts()) closed += line == "Device Closed";
  EXPECT_EQ(closed, 2);
}

TEST(SupremaEnumeration, AFailedStepLeavesTheListAsItWas) {
  struct Case {
    std::string function;
    int skip;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"UFS_GetScannerNumber", 0, "could not query devices: -202: UfsErrNotInitialized"},
           {"UFS_GetScannerHandle", 1, "could not get device handle: -203: UfsErrDeviceNumberExceed"},
           {"UFS_GetScannerID", 0, "could not get device ID: -1: UfsError"},
       }) {
    Rig rig({Attached("A"), Attached("B")});
    // Keeps the original objects, so that the end of the test can tell the known B from a newly
    // made one.
    const DeviceList before = *rig.manager.Devices();
    // Takes the code out of the expected text: after the first ": " comes "-202:
    // UfsErrNotInitialized", and std::stoi reads -202 and stops at the colon. This needs contexts
    // that contain no ": " themselves.
    const std::string code = c.error.substr(c.error.find(": ") + 2);
    // Letting one handle call through makes the failure come after the first scanner was already
    // read, which is the case where a half-built list could leak into the manager.
    rig.sdk->Inject(c.function, std::stoi(code), c.skip);
    // The attached scanners change before the failing call, so a list updated too early would
    // differ from the one kept.
    rig.sdk->SetScanners({Attached("B"), Attached("C")});
    auto list = rig.manager.Devices();
    ASSERT_FALSE(list.has_value()) << c.function;
    EXPECT_EQ(list.error().text(), c.error);
    EXPECT_EQ(rig.manager.Count(), 2) << c.function;
    // The next enumeration merges into the list the failed one left.
    auto next = rig.manager.Devices();
    ASSERT_TRUE(next.has_value());
    ASSERT_EQ(next->size(), 2u);
    EXPECT_EQ((*next)[0], before[1]) << c.function;  // the known B; A is gone, C is new
  }
}

TEST(SupremaEnumeration, TheIdTextEndsAtAZeroByteOrTheBuffersEnd) {
  struct Case {
    std::string written;
    std::string text;
  };
  // Exactly kScannerIdLength characters, so the buffer is full with no zero byte and the reader
  // must stop at its end. The explicit length 5 in the case with an inner zero is needed because a
  // plain literal would be cut at that zero.
  const std::string full(64, 'x');
  for (const Case& c : std::vector<Case>{
           {"SFR500-0001", "SFR500-0001"},
           {std::string("AB\0CD", 5), "AB"},
           {full, full},
           {full + "beyond", full},
           {"", ""},
       }) {
    Rig rig({Attached(c.written)});
    ASSERT_NE(rig.scanner, nullptr);
    // The same text must reach both users of the ID buffer: the derived identifier made at
    // enumeration and the serial number read again for the description.
    EXPECT_EQ(rig.scanner->ID(), plugins::DerivedId(c.text)) << c.text;
    auto description = rig.scanner->Description();
    ASSERT_TRUE(description.has_value());
    EXPECT_EQ(description->serial_number(), c.text);
  }
}

TEST(SupremaDescription, TheScannerAndItsTypeName) {
  struct Case {
    int type;
    std::string product;
  };
  for (const Case& c : std::vector<Case>{{1004, "Suprema SFR500"},
                                         {1001, "Suprema SFR200"},
                                         {1007, "Suprema SFR550"},
                                         {1008, ""},
                                         {2001, "UfsTemplateTypeSuprema"},  // the one table names it
                                         {0, "UfsOK"},
                                         {-7, ""}}) {
    FakeUfsSdk::Scanner attached = Attached("SFR-77");
    attached.type = c.type;
    Rig rig({attached});
    auto d = rig.scanner->Description();
    ASSERT_TRUE(d.has_value()) << d.error().text();
    // Type 1008 and -7 have no name and give an empty product, while 0 and 2001 show that the
    // lookup does not care which group a number belongs to.
    EXPECT_EQ(d->id().product_name(), c.product) << c.type;
    EXPECT_EQ(d->name(), "Suprema");
    EXPECT_EQ(d->serial_number(), "SFR-77");
    EXPECT_EQ(d->modality(), rm::AREA);
    EXPECT_EQ(d->technology(), rm::Optical);
    EXPECT_EQ(d->id().vendor_name(), "Suprema");
    // The driver sets neither number, so they keep the protobuf default of 0.
    EXPECT_EQ(d->id().vendor_id(), 0u);
    EXPECT_EQ(d->id().product_id(), 0u);
    EXPECT_EQ(d->version().hardware_version(), "0.0.0");
    EXPECT_EQ(d->version().firmware_version(), "0.0.0");
  }
  // Each of the two SDK calls behind a description is made to fail in turn, and both failures
  // carry the same context text.
  for (const std::string function : {"UFS_GetScannerID", "UFS_GetScannerType"}) {
    Rig rig;
    rig.sdk->Inject(function, -1);
    EXPECT_EQ(ErrorText(rig.scanner->Description()), "could not get device ID: -1: UfsError") << function;
  }
}

TEST(SupremaCapabilities, Fixed) {
  Rig rig;
  auto c = rig.scanner->Capabilities();
  ASSERT_TRUE(c.has_value());
  rm::Capabilities expected;
  expected.set_can_capture(true);
  expected.set_piv_compliant(true);
  expected.add_resolutions(500);
  // Comparing the serialised messages also catches a field that was set but is not expected.
  EXPECT_EQ(c->SerializeAsString(), expected.SerializeAsString());
  EXPECT_TRUE(rig.sdk->Calls().empty());
}

TEST(SupremaCapture, TheImageAndItsTemplate) {
  FakeUfsSdk::Scanner attached = Attached("SFR500-0001");
  attached.width = 3;
  attached.height = 2;
  // Different from the fixed 500 in the capabilities, so the check on res() proves that the value
  // comes from the SDK.
  attached.resolution = 508;
  // Six bytes for 3 x 2 pixels, matching one byte a pixel.
  attached.image = "abcdef";
  Rig rig({attached});
  auto images = rig.scanner->Capture();
  ASSERT_TRUE(images.has_value()) << images.error().text();
  ASSERT_EQ(images->size(), 1u);
  const rm::Image& image = images->front();
  EXPECT_EQ(image.format(), rm::FINGER_RAW);
  EXPECT_EQ(image.data(), "abcdef");
  EXPECT_EQ(image.size(), 6u);
  EXPECT_EQ(image.width(), 3u);
  EXPECT_EQ(image.height(), 2u);
  EXPECT_EQ(image.res(), 508u);
  EXPECT_EQ(image.bpp(), 8u);
  EXPECT_EQ(rig.sdk->Calls(), kFullCapture);
  auto fingerprint = rig.scanner->LastTemplate();
  ASSERT_TRUE(fingerprint.has_value());
  // The scanner here has no template scripted, so this is the fake's own default, at the full 384
  // bytes.
  EXPECT_EQ(fingerprint->template_(), std::string(384, 't'));
  EXPECT_EQ(fingerprint->algorithm(), rm::SUPREMA);
  EXPECT_FALSE(rig.scanner->LastTemplateError().has_value());
  EXPECT_EQ(StatusOf(*rig.scanner), rm::READY);
}

// Stops a capture at each step in turn and checks five things: the error text, the calls made up
// to there, whether a template was kept, the extraction error, and that the scanner reads idle
// again.
TEST(SupremaCapture, EachStepsFailure) {
  struct Case {
    std::string name;
    // Gets both the SDK, for injected results, and the scanner to be attached, for its sizes and
    // scripted answers.
    std::function<void(FakeUfsSdk&, FakeUfsSdk::Scanner&)> script;
    std::string error;
    Strings calls;
    bool template_kept;        // LastTemplate set by this capture
    std::string template_err;  // LastTemplateError
  };
  const auto inject = [](std::string function, int result, int skip = 0) {
    // Captures by copy, because the function outlives the call that made it and is run later in
    // the loop.
    return [=](FakeUfsSdk& sdk, FakeUfsSdk::Scanner&) { sdk.Inject(function, result, skip); };
  };
  const auto size = [](int width, int height) {
    return [=](FakeUfsSdk&, FakeUfsSdk::Scanner& s) {
      s.width = width;
      s.height = height;
    };
  };
  // A capture that ends with -212 is followed by one more UFS_IsCapturing, which tells an abort
  // from a failure.
  Strings after_212 = FirstCalls(5);
  after_212.push_back("UFS_IsCapturing");
  // Listed in the order of the driver's steps. A template is kept from the image info step onward,
  // because extraction has succeeded by then; the size cases therefore stop after seven calls with
  // the template in place.
  const std::vector<Case> cases{
      {"is capturing fails", inject("UFS_IsCapturing", -202), "is capture active: -202: UfsErrNotInitialized",
       FirstCalls(1), false, ""},
      {"the SDK is capturing", [](FakeUfsSdk&, FakeUfsSdk::Scanner& s) { s.capturing_answers = {1}; },
       "capture is already running", FirstCalls(1), false, ""},
      {"timeout", inject("UFS_SetParameter", -112), "could not set device timeout: -112: UfsErrInvalidParameters",
       FirstCalls(2), false, ""},
      {"template size", inject("UFS_SetParameter", -111, 1),
       "could not set device max template size: -111: UfsErrNotSupported", FirstCalls(3), false, ""},
      {"clear buffer", inject("UFS_ClearCaptureImageBuffer", -1), "could not clear image buffer: -1: UfsError",
       FirstCalls(4), false, ""},
      {"-212 after an abort", inject("UFS_CaptureSingleImage", -212), "capture cancelled", after_212, false, ""},
      {"-212 while still capturing",
       [](FakeUfsSdk& sdk, FakeUfsSdk::Scanner& s) {
         sdk.Inject("UFS_CaptureSingleImage", -212);
         // The first answer lets the capture start, the second says it is still running after
         // -212, so the driver reports a failure and not a cancellation.
         s.capturing_answers = {0, 1};
       },
       "could not capture image: -212: UfsErrCaptureFailed", after_212, false, ""},
      {"-212 and the check fails",
       [](FakeUfsSdk& sdk, FakeUfsSdk::Scanner&) {
         sdk.Inject("UFS_CaptureSingleImage", -212);
         // Lets the check before the capture pass and fails the second one, which has its own
         // error context.
         sdk.Inject("UFS_IsCapturing", -1, 1);
       },
       "is capture active when capturing: -1: UfsError", after_212, false, ""},
      {"another capture failure", inject("UFS_CaptureSingleImage", -221),
       "could not capture image: -221: UfsErrFakeFinger", FirstCalls(5), false, ""},
      {"extraction", inject("UFS_ExtractEx", -302), "could not extract template: -302: UfsErrExtractionFailed",
       FirstCalls(6), false, "-302: UfsErrExtractionFailed"},
      {"image info", inject("UFS_GetCaptureImageBufferInfo", -1), "could not get image info: -1: UfsError",
       FirstCalls(7), true, ""},
      {"image buffer", inject("UFS_GetCaptureImageBuffer", -1), "could not get image buffer: -1: UfsError",
       FirstCalls(8), true, ""},
      {"no pixels", size(0, 480), "could not get image info: image size 0 x 480 outside 1 to 1000000 bytes",
       FirstCalls(7), true, ""},
      {"a negative width", size(-2, -3), "could not get image info: image size -2 x -3 outside 1 to 1000000 bytes",
       FirstCalls(7), true, ""},
      {"above the limit", size(1000, 1001),
       "could not get image info: image size 1000 x 1001 outside 1 to 1000000 bytes", FirstCalls(7), true, ""},
      {"a product past 32 bits", size(65536, 65536),
       "could not get image info: image size 65536 x 65536 outside 1 to 1000000 bytes", FirstCalls(7), true, ""},
      {"at the limit", size(1000, 1000), "", kFullCapture, true, ""},
  };
  for (const Case& c : cases) {
    // Built by hand and not with a Rig, because the script must act on the SDK and the scanner
    // before the scanner is attached.
    auto sdk = std::make_shared<FakeUfsSdk>();
    FakeUfsSdk::Scanner attached = Attached("S");
    c.script(*sdk, attached);
    sdk->SetScanners({attached});
    Manager manager(sdk, SteadyClock());
    auto scanner = std::dynamic_pointer_cast<Scanner>(manager.Devices()->front());
    sdk->ClearCalls();

    auto images = scanner->Capture();
    EXPECT_EQ(ErrorText(images), c.error) << c.name;
    EXPECT_EQ(sdk->Calls(), c.calls) << c.name;
    EXPECT_EQ(scanner->LastTemplate().has_value(), c.template_kept) << c.name;
    EXPECT_EQ(scanner->LastTemplateError() ? scanner->LastTemplateError()->text() : "", c.template_err) << c.name;
    // Checked for each case, since a step that returned without clearing the mark would refuse all
    // later captures.
    EXPECT_EQ(StatusOf(*scanner), rm::READY) << c.name;
    if (images) {
      // Reached only by the 1000 x 1000 case, which sits exactly on the limit and must still pass.
      EXPECT_EQ(images->front().size(), 1000000u);
      EXPECT_EQ(images->front().data().size(), 1000000u);
    }
    if (c.template_err != "") {
      // The stored error keeps its SDK code as a typed value and not only as text.
      EXPECT_NE(scanner->LastTemplateError()->As<ufs::Code>(), nullptr);
    }
  }
}

TEST(SupremaCapture, TheLastTemplateBelongsToTheLastCaptureThatExtracted) {
  FakeUfsSdk::Scanner attached = Attached("S");
  // Handed out one for each successful extraction, the short one first.
  attached.templates = {"short", std::string(384, 'b')};
  Rig rig({attached});
  ASSERT_TRUE(rig.scanner->Capture().has_value());
  std::string expected = "short";
  // The driver stores the whole 384-byte buffer, so the five characters are followed by 379 zero
  // bytes.
  expected.resize(384, '\0');  // zero-filled behind the SDK's shorter template
  EXPECT_EQ(rig.scanner->LastTemplate()->template_(), expected);

  // Refused before its SDK capture: both stay as they were.
  rig.sdk->Inject("UFS_IsCapturing", -1);
  ASSERT_FALSE(rig.scanner->Capture().has_value());
  EXPECT_EQ(rig.scanner->LastTemplate()->template_(), expected);

  // A failed extraction: no template, its error kept.
  rig.sdk->Inject("UFS_ExtractEx", -302);
  ASSERT_FALSE(rig.scanner->Capture().has_value());
  EXPECT_FALSE(rig.scanner->LastTemplate().has_value());
  EXPECT_EQ(rig.scanner->LastTemplateError()->text(), "-302: UfsErrExtractionFailed");

  // The next one clears the error.
  ASSERT_TRUE(rig.scanner->Capture().has_value());
  EXPECT_EQ(rig.scanner->LastTemplate()->template_(), std::string(384, 'b'));
  EXPECT_FALSE(rig.scanner->LastTemplateError().has_value());
}

TEST(SupremaCapture, ASecondCaptureWhileOneRunsIsRefusedAtOnce) {
  FakeUfsSdk::Scanner attached = Attached("S");
  attached.blocks = true;
  Rig rig({attached});
  BlockedCapture first(rig);
  EXPECT_EQ(StatusOf(*rig.scanner), rm::BUSY);
  // Includes the calls the blocked capture has already made, so an equal list later proves that
  // the refused captures added none.
  const Strings before = rig.sdk->Calls();

  EXPECT_EQ(ErrorText(rig.scanner->Capture()), "capture is already running");
  // GetTemplate runs an ordinary capture inside, so it is refused too, with its own context in
  // front.
  EXPECT_EQ(ErrorText(rig.scanner->GetTemplate()), "could not capture fingerprint: capture is already running");
  EXPECT_EQ(rig.sdk->Calls(), before);  // no SDK call at all
  // A refused capture must not clear the busy mark that belongs to the running one.
  EXPECT_EQ(StatusOf(*rig.scanner), rm::BUSY);

  rig.sdk->Release();
  EXPECT_EQ(ErrorText(first.Result()), "");
  EXPECT_EQ(rig.sdk->Calls(), kFullCapture);
  EXPECT_EQ(StatusOf(*rig.scanner), rm::READY);
}

TEST(SupremaGetTemplate, TwoCapturesFirstThenSecond) {
  FakeUfsSdk::Scanner attached = Attached("S");
  attached.templates = {std::string(384, '1'), std::string(384, '2')};
  Rig rig({attached});
  auto fingerprint = rig.scanner->GetTemplate();
  ASSERT_TRUE(fingerprint.has_value()) << fingerprint.error().text();
  // Different characters in the two templates show their order, which equal ones would hide.
  EXPECT_EQ(fingerprint->template_(), std::string(384, '1') + std::string(384, '2'));
  EXPECT_EQ(fingerprint->algorithm(), rm::SUPREMA);
  EXPECT_EQ(fingerprint->finger(), rm::UNKNOWN_Finger);
  EXPECT_FALSE(fingerprint->duress());
  // Two complete captures back to back, sixteen calls in all.
  Strings twice = kFullCapture;
  twice.insert(twice.end(), kFullCapture.begin(), kFullCapture.end());
  EXPECT_EQ(rig.sdk->Calls(), twice);
  EXPECT_EQ(StatusOf(*rig.scanner), rm::READY);
}

TEST(SupremaGetTemplate, AFailureGivesItsTextAndTheRecordSoFar) {
  struct Case {
    std::string function;
    int result;
    int skip;
    std::string error;
    // What the record inside the error must hold: empty when the first capture fails, the first
    // template when the second one does.
    std::string filled;
  };
  // In the last case below the second template was already extracted when the image buffer failed,
  // yet the record holds only this first one, because a template is added only after its whole
  // capture succeeded.
  const std::string first(384, '1');
  for (const Case& c : std::vector<Case>{
           {"UFS_CaptureSingleImage", -221, 0,
            "could not capture fingerprint: could not capture image: -221: UfsErrFakeFinger", ""},
           {"UFS_CaptureSingleImage", -221, 1,
            "could not capture fingerprint: could not capture image: -221: UfsErrFakeFinger", first},
           {"UFS_ExtractEx", -302, 0,
            "could not capture fingerprint: could not extract template: -302: UfsErrExtractionFailed", ""},
           {"UFS_ExtractEx", -301, 1,
            "could not capture fingerprint: could not extract template: -301: UfsErrNotGoodImage", first},
           {"UFS_GetCaptureImageBuffer", -1, 1,
            "could not capture fingerprint: could not get image buffer: -1: UfsError", first},
       }) {
    FakeUfsSdk::Scanner attached = Attached("S");
    attached.templates = {first, std::string(384, '2')};
    Rig rig({attached});
    rig.sdk->Inject(c.function, c.result, c.skip);
    auto got = rig.scanner->GetTemplate();
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_EQ(got.error().text(), c.error);
    // The error carries the record and the SDK code side by side, and both must be found through
    // the layers of context.
    const rm::Fingerprint* filled = got.error().As<rm::Fingerprint>();
    ASSERT_NE(filled, nullptr) << c.error;
    EXPECT_EQ(filled->template_(), c.filled) << c.error;
    EXPECT_EQ(filled->algorithm(), rm::SUPREMA);
    const ufs::Code* code = got.error().As<ufs::Code>();
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->code(), c.result);
    EXPECT_EQ(StatusOf(*rig.scanner), rm::READY);
  }
}

TEST(SupremaCancel, EndsABlockedCaptureAndReturnsOnceIdle) {
  FakeUfsSdk::Scanner attached = Attached("S");
  attached.blocks = true;
  Rig rig({attached});
  BlockedCapture captured(rig);

  EXPECT_EQ(ErrorText(rig.scanner->Cancel()), "");
  // Read before the capture's thread is joined, so it is Cancel itself that must have waited for
  // the mark to clear.
  EXPECT_EQ(StatusOf(*rig.scanner), rm::READY);  // idle by the time Cancel returned
  EXPECT_EQ(ErrorText(captured.Result()), "capture cancelled");
  // The abort comes while the fifth call is blocked; the last entry is the driver's check after
  // -212, which turns the result into "capture cancelled".
  Strings calls = FirstCalls(5);
  calls.push_back("UFS_AbortCapturing");
  calls.push_back("UFS_IsCapturing");
  EXPECT_EQ(rig.sdk->Calls(), calls);

  // The scanner takes the next capture.
  rig.sdk->SetScanners({Attached("S")});
  EXPECT_TRUE(rig.scanner->Capture().has_value());
}

TEST(SupremaCancel, WithNoCaptureCallsNothing) {
  Rig rig;
  EXPECT_EQ(ErrorText(rig.scanner->Cancel()), "");
  // The busy mark is tested first, so an idle scanner costs no SDK call and is no error.
  EXPECT_TRUE(rig.sdk->Calls().empty());
}

TEST(SupremaCancel, GivesUpAfterTenSecondsWhenTheCaptureDoesNotEnd) {
  struct Case {
    std::string name;
    bool ignores_abort;
    int abort_result;
    std::string error;
    // The total handed to Sleep: ten seconds, 200 polls of 50 ms, when the abort has no effect,
    // and nothing when the abort call itself fails, as Cancel then returns before it starts
    // waiting.
    std::chrono::milliseconds slept;
  };
  for (const Case& c : std::vector<Case>{
           {"the abort is ignored", true, 0, "capture did not end after cancel", std::chrono::seconds(10)},
           {"the abort fails", false, -202, "cannot cancel capture: -202: UfsErrNotInitialized",
            std::chrono::milliseconds(0)},
       }) {
    FakeUfsSdk::Scanner attached = Attached("S");
    attached.blocks = true;
    attached.ignores_abort = c.ignores_abort;
    // Time moves only through Sleep here, so the ten-second limit is reached without the test
    // taking that long.
    auto clock = std::make_shared<FakeClock>();
    Rig rig({attached}, clock);
    if (c.abort_result != 0) rig.sdk->Inject("UFS_AbortCapturing", c.abort_result);
    BlockedCapture captured(rig);

    EXPECT_EQ(ErrorText(rig.scanner->Cancel()), c.error) << c.name;
    EXPECT_EQ(clock->Slept(), c.slept) << c.name;
    // Giving up does not change the mark: the capture is still inside the SDK, so the scanner must
    // go on reading busy.
    EXPECT_EQ(StatusOf(*rig.scanner), rm::BUSY) << c.name;
    rig.sdk->Release();
    // Once released, the capture finishes as an ordinary success even though Cancel reported an
    // error.
    EXPECT_EQ(ErrorText(captured.Result()), "") << c.name;
    EXPECT_EQ(StatusOf(*rig.scanner), rm::READY) << c.name;
  }
}

TEST(SupremaScanner, EveryOperationWritesItsDebugLine) {
  Rig rig;
  const std::string id = rig.scanner->ID();
  struct Case {
    // "%s" marks where the scanner's identifier goes; the trailing blank is part of the line the
    // driver writes.
    std::string line;
    std::function<void(Scanner&)> call;
    bool not_implemented;
  };
  const std::vector<Case> cases{
      {"Suprema device ID %s ", [](Scanner& s) { (void)s.ID(); }, false},
      {"Suprema device open %s ", [](Scanner& s) { EXPECT_TRUE(s.Open().has_value()); }, false},
      {"Suprema device close %s ", [](Scanner& s) { EXPECT_TRUE(s.Close().has_value()); }, false},
      {"Suprema device status %s ", [](Scanner& s) { (void)s.Status(); }, false},
      {"Suprema device description %s ", [](Scanner& s) { (void)s.Description(); }, false},
      {"Suprema device capabilities %s ", [](Scanner& s) { (void)s.Capabilities(); }, false},
      {"Suprema device capture %s ", [](Scanner& s) { (void)s.Capture(); }, false},
      {"Suprema device cancel %s ", [](Scanner& s) { (void)s.Cancel(); }, false},
      {"Suprema device template %s ", [](Scanner& s) { (void)s.GetTemplate(); }, false},
      {"Suprema device startStream %s ", [](Scanner& s) { EXPECT_TRUE(s.StartStream().error().Is(NotImplemented())); },
       true},
      {"Suprema device streamImage %s ", [](Scanner& s) { EXPECT_TRUE(s.StreamImage().error().Is(NotImplemented())); },
       true},
      {"Suprema device stopStream %s ", [](Scanner& s) { EXPECT_TRUE(s.StopStream().error().Is(NotImplemented())); },
       true},
      {"Suprema device reset %s ", [](Scanner& s) { EXPECT_TRUE(s.Reset().error().Is(NotImplemented())); }, true},
      {"Suprema device ledConfig %s ", [](Scanner& s) { EXPECT_TRUE(s.LedConfig().error().Is(NotImplemented())); },
       true},
      {"Suprema device ledControl %s ", [](Scanner& s) { EXPECT_TRUE(s.LedControl().error().Is(NotImplemented())); },
       true},
  };
  for (const Case& c : cases) {
    // A new sink for each case, so the first line it holds is the one this operation wrote.
    auto sink = LogLines::Attach();
    Detach detach{sink};
    rig.sdk->ClearCalls();
    c.call(*rig.scanner);
    std::string line = c.line;
    line.replace(line.find("%s"), 2, id);
    const Strings lines = sink->Texts();
    ASSERT_FALSE(lines.empty()) << c.line;
    // Only the first line is compared, because an operation may log more: GetTemplate, for
    // instance, also writes a capture line for its inner capture.
    EXPECT_EQ(lines.front(), line);
    if (c.not_implemented) {
      // An operation that is not carried out writes its one line and goes no further, neither to
      // another driver call nor to the SDK.
      EXPECT_EQ(lines.size(), 1u) << c.line;
      EXPECT_TRUE(rig.sdk->Calls().empty()) << c.line;
    }
  }
  auto sink = LogLines::Attach();
  Detach detach{sink};
  (void)rig.scanner->Close();
  EXPECT_EQ(sink->Texts(), (Strings{"Suprema device close " + id + " ", "Device Closed"}));
}

// Checks all the plugin's details at once, so a test also notices a field that changed when it
// should not have.
void ExpectDetails(const rm::Plugin& d, rm::PluginStatus status, const std::string& message,
                   const std::string& version) {
  EXPECT_EQ(d.type(), rm::PLUGIN_DEVICE);
  EXPECT_EQ(d.name(), "suprema");
  EXPECT_EQ(d.status(), status);
  EXPECT_EQ(d.message(), message);
  EXPECT_EQ(d.version(), version);
}

// Expects that no "suprema" manager has been entered before it runs, since it checks that a failed
// start leaves the registry without one.
TEST(SupremaPlugin, AFailedStartIsTriedAgain) {
  auto sdk = std::make_shared<FakeUfsSdk>();
  // Applies to one call only, so the first start fails and the next one works.
  sdk->Inject("UFS_Init", -204);
  Plugin plugin(sdk);
  ExpectDetails(plugin.Details(), rm::STATUS_NOT_INITIALIZED, "not initialized", "");

  auto failed = plugin.Init();
  EXPECT_EQ(ErrorText(failed), "could not initialize sdk: -204: UfsErrLoadScannerLibrary");
  ExpectDetails(plugin.Details(), rm::STATUS_NOT_INITIALIZED, "could not initialize sdk", "");
  EXPECT_FALSE(devices::Managers().Find("suprema").has_value());

  auto started = plugin.Init();
  ASSERT_TRUE(started.has_value()) << started.error().text();
  // The cast names the base class exactly; with any other pointer type std::any_cast would throw.
  auto manager = std::any_cast<std::shared_ptr<devices::Manager>>(started->manager);
  ASSERT_NE(manager, nullptr);
  ExpectDetails(plugin.Details(), rm::STATUS_OK, "all good and fine", "3.6.0.1323");
  EXPECT_EQ(*devices::Managers().Find("suprema"), manager);

  auto again = plugin.Init();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(std::any_cast<std::shared_ptr<devices::Manager>>(again->manager), manager);
  // Three Init calls but two SDK starts: the failed one and the good one. The third gives back the
  // manager it already has.
  EXPECT_EQ(sdk->Calls(), (Strings{"UFS_Init", "UFS_Init"}));
  EXPECT_EQ(devices::Managers().Size(), 1u);
}

TEST(SupremaPlugin, ExitEnumeratesClosesThenShutsDown) {
  auto sdk = std::make_shared<FakeUfsSdk>();
  sdk->SetScanners({Attached("A"), Attached("B")});
  Plugin plugin(sdk);
  EXPECT_TRUE(plugin.Exit().has_value());  // never started: nothing to do
  // Exit on a plugin that was not started returns before it enumerates, so it succeeds and leaves
  // the SDK alone.
  EXPECT_TRUE(sdk->Calls().empty());

  auto manager = std::any_cast<std::shared_ptr<devices::Manager>>(plugin.Init()->manager);
  sdk->ClearCalls();
  // The SDK is passed along here so that each log line records how many calls came before it,
  // which places the closing of scanners among the SDK calls.
  auto sink = LogLines::Attach(sdk);
  Detach detach{sink};
  ASSERT_EQ(ErrorText(plugin.Exit()), "");
  const Strings enumeration{"UFS_GetScannerNumber", "UFS_GetScannerHandle", "UFS_GetScannerID", "UFS_GetScannerHandle",
                            "UFS_GetScannerID"};
  Strings calls = enumeration;
  calls.push_back("UFS_Uninit");
  EXPECT_EQ(sdk->Calls(), calls);
  int closed = 0;
  for (const auto& line : sink->Lines()) {
    if (line.text != "Device Closed") continue;
    ++closed;
    // Five calls make up the enumeration of two scanners, so a count of 5 means both were closed
    // after it and before UFS_Uninit.
    EXPECT_EQ(line.calls_before, enumeration.size());  // after the enumeration, before UFS_Uninit
  }
  EXPECT_EQ(closed, 2);
  ExpectDetails(plugin.Details(), rm::STATUS_NOT_INITIALIZED, "not initialized", "3.6.0.1323");
  // Exit closes the scanners but does not remove them from the manager's list.
  EXPECT_EQ(manager->Count(), 2);

  // Still initialised: Init gives the kept manager without starting the SDK.
  sdk->ClearCalls();
  auto again = plugin.Init();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(std::any_cast<std::shared_ptr<devices::Manager>>(again->manager), manager);
  EXPECT_TRUE(sdk->Calls().empty());
  ExpectDetails(plugin.Details(), rm::STATUS_NOT_INITIALIZED, "not initialized", "3.6.0.1323");
}

// Covers both places where Exit can stop, before the scanners are closed and after. In both the
// details must still say the plugin is running.
TEST(SupremaPlugin, AFailedExitKeepsTheState) {
  struct Case {
    std::string function;
    int result;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"UFS_GetScannerNumber", -1, "cannot exit plugin: could not query devices: -1: UfsError"},
           {"UFS_Uninit", -202, "could not exit sdk: -202: UfsErrNotInitialized"},
       }) {
    auto sdk = std::make_shared<FakeUfsSdk>();
    Plugin plugin(sdk);
    ASSERT_TRUE(plugin.Init().has_value());
    sdk->Inject(c.function, c.result);
    EXPECT_EQ(ErrorText(plugin.Exit()), c.error);
    ExpectDetails(plugin.Details(), rm::STATUS_OK, "all good and fine", "3.6.0.1323");
  }
}

TEST(SupremaPlugin, TheProgramsPluginHasNoLibrary) {
  const std::shared_ptr<plugins::Plugin> plugin = New();
  EXPECT_EQ(New(), plugin);
  ExpectDetails(plugin->Details(), rm::STATUS_NOT_INITIALIZED, "not initialized", "");
  // The keys are compared before and after, not against an empty list, because earlier tests may
  // have entered managers of their own.
  const auto entered = devices::Managers().Keys();
  auto started = plugin->Init();
  EXPECT_EQ(ErrorText(started), "could not initialize sdk: -204: UfsErrLoadScannerLibrary");
  ExpectDetails(plugin->Details(), rm::STATUS_NOT_INITIALIZED, "could not initialize sdk", "");
  EXPECT_EQ(devices::Managers().Keys(), entered);  // nothing entered
}

TEST(SupremaPlugin, ConcurrentInitsStartTheSdkOnce) {
  auto sdk = std::make_shared<FakeUfsSdk>();
  Plugin plugin(sdk);
  std::vector<std::thread> threads;
  // Given its full size before the threads start, so each thread writes only its own slot and the
  // vector does not grow meanwhile.
  std::vector<std::shared_ptr<devices::Manager>> managers(8);
  for (int i = 0; i < 8; ++i) {
    // The index is copied while the rest is taken by reference; the loop goes on changing i after
    // the thread has started.
    threads.emplace_back([&, i] {
      auto got = plugin.Init();
      if (got) managers[i] = std::any_cast<std::shared_ptr<devices::Manager>>(got->manager);
      (void)plugin.Details();
    });
  }
  // Joining all the threads comes before the slots are read, so no write can still be under way.
  for (auto& t : threads) t.join();
  for (const auto& m : managers) EXPECT_EQ(m, managers.front());
  // The plugin holds its lock through the whole start, so whichever thread comes first makes the
  // single SDK call and the others find the work done.
  EXPECT_EQ(sdk->Calls(), Strings{"UFS_Init"});
}

}  // namespace
}  // namespace rurivuruz::devices::scanners::suprema
