#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "desktop/bridge.h"
#include "desktop/service.h"
#include "internal/catalog/tags.h"
#include "internal/library/import.h"
#include "internal/library/tagging.h"

namespace vellora::desktop {

// Which tag sources can run now: an encoder is active, a detector file
// passes its pin check, the OCR program is found.
struct TagProviderSupport {
  bool classification = false;
  bool animal = false;
  bool face = false;
  bool text = false;
};

// Which detectors this build pins. A detector without a pin is refused
// whatever file is installed, so the page says the build lacks it rather
// than that a file is missing.
struct PinnedDetectors {
  bool animal = false;
  bool face = false;
};

// TagCommands keep the tag options, tell which tag sources are available,
// tag the library as a job, summarise and clear tags. They keep no state of
// their own beyond where the providers are; any thread.
class TagCommands {
 public:
  explicit TagCommands(Service& service);
  void Register(bridge::Commands& commands);

  // The stored options over the defaults.
  Result<library::TagOptions> TagOptions(const Context& ctx);
  // Checks and stores the options; they apply to the next tagging job or import.
  Status SaveTagOptions(const Context& ctx, const library::TagOptions& options);
  // With classification when a model is active now.
  Result<TagProviderSupport> TagSupport(const Context& ctx);
  Result<PinnedDetectors> DetectorPins(const Context& ctx);
  // A "tags" job over every ready photo; `retag` runs even current sources.
  Result<catalog::Job> TagLibrary(bool retag);
  Result<std::vector<catalog::TagSummary>> TagSummary(const Context& ctx);
  // An idle change: every tag, tagging record and OCR document goes.
  Status ClearTags(const Context& ctx);

  // For the import job: tagging of each imported photo when automatic
  // tagging is on (see library::ImportTagger), with the encoder of the model
  // snapshot the import holds (may be null) and its indexing observer (may
  // be null).
  Result<library::ImportTagging> ImportTagging(const Context& ctx, vision::Encoder* encoder,
                                               library::ImportObserver indexing);

 private:
  // The providers as they are now: the OCR program is looked up on the
  // search path again, so one installed while the program runs is found.
  library::TagProviders currentProviders();

  Service& service_;
  std::mutex providers_mu_;
  library::TagProviders providers_;  // guarded by providers_mu_
};

}  // namespace vellora::desktop
