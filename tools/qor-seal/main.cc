// qor-seal: seals an endpoint record into the text a release build carries, or opens one.
//
//   qor-seal [--label L] < endpoint.json      prints the sealed text
//   qor-seal --open TEXT [--label L]          prints the record as JSON
//
// A record with a mirror that is not a valid base URL is refused (the launcher would leave that
// mirror out); an opened text's record is printed as the launcher takes it, with a warning on
// stderr for each mirror left out.
//
// Exit status: 0 on success, 1 when the record or the text is refused, 2 on bad usage.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "common/console.h"
#include "endpoint/aead.h"
#include "endpoint/json.h"
#include "endpoint/sealed.h"
#include "qor/build_settings.h"

namespace {

constexpr std::string_view kUsage =
    "usage: qor-seal [--label L] < endpoint.json | qor-seal --open TEXT [--label L]\n";
constexpr std::size_t kInputLimit = 1u << 20;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct Options {
  std::string label = qor::build::kEndpointLabel;
  std::optional<std::string> sealedText;  // set by --open
};

int usageError(std::string_view problem) {
  (void)qor::tool::writeTo(qor::tool::Stream::kErr,
                           "qor-seal: " + std::string(problem) + "\n" + std::string(kUsage));
  return kExitUsage;
}

int failure(const qor::Error& err) {
  (void)qor::tool::writeTo(qor::tool::Stream::kErr, "qor-seal: " + err.message() + "\n");
  return kExitFailed;
}

bool isValidLabel(std::string_view label) {
  if (label.size() != qor::endpoint::Aead::kLabelSize) return false;
  for (const char c : label) {
    if (c < ' ' || c > '~') return false;
  }
  return true;
}

// Fills `options` from argv; returns the problem with the command line, if any.
std::optional<std::string> parseArguments(int argc, const char* const* argv, Options& options) {
  bool labelSeen = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const bool takesValue = argument == "--label" || argument == "--open";
    if (!takesValue) return "unknown argument " + std::string(argument);
    if (i + 1 >= argc) return std::string(argument) + " needs a value";
    const std::string value = argv[++i];
    if (argument == "--label") {
      if (labelSeen) return std::string("--label given twice");
      labelSeen = true;
      options.label = value;
    } else {
      if (options.sealedText) return std::string("--open given twice");
      options.sealedText = value;
    }
  }
  if (!isValidLabel(options.label))
    return std::string("the label must be 24 printable ASCII bytes");
  return std::nullopt;
}

int writeLine(const std::string& text) {
  if (auto written = qor::tool::writeTo(qor::tool::Stream::kOut, text + "\n"); !written) {
    return failure(written.error());
  }
  return kExitOk;
}

int sealStandardInput(const Options& options) {
  auto input = qor::tool::readStandardInput(kInputLimit);
  if (!input) return failure(input.error());
  auto record = qor::endpoint::DecodeJson(*input);
  if (!record) return failure(qor::Error("stdin: " + record.error().message()));
  // Seal normalises first, so a record that would not open is refused here.
  auto sealed = qor::endpoint::Seal(*record, options.label);
  if (!sealed) return failure(sealed.error());
  return writeLine(*sealed);
}

int openText(const Options& options) {
  // Printed as the launcher would take it, with a warning for each mirror it would leave out.
  std::vector<qor::Error> leftOut;
  auto record = qor::endpoint::Open(*options.sealedText, options.label, &leftOut);
  if (!record) return failure(record.error());
  for (const qor::Error& mirror : leftOut) {
    (void)qor::tool::writeTo(qor::tool::Stream::kErr,
                             "qor-seal: warning: " + mirror.message() + "\n");
  }
  return writeLine(qor::endpoint::EncodeJson(*record));
}

}  // namespace

int main(int argc, char** argv) {
  const qor::tool::Arguments arguments(argc, argv);
  Options options;
  if (auto problem = parseArguments(arguments.argc(), arguments.argv(), options)) {
    return usageError(*problem);
  }
  return options.sealedText ? openText(options) : sealStandardInput(options);
}
