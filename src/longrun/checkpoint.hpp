#pragma once
// The checkpoint of a long run: the records made so far and what identifies the run, so that a
// run cut off by a crash, a reboot or Ctrl-C can go on where it stopped.
//
// On disk it is a journal (journal_format.hpp): the run appends each batch of new records
// (journal_write.hpp), so that saving costs what the new records cost, whatever the size of the
// run; reading replays the lines (journal_read.hpp); a journal that has grown mostly dead is
// written anew (journal_compaction.hpp).

#include <optional>
#include <vector>

#include "longrun/run_identity.hpp"
#include "longrun/shard.hpp"
#include "structures/structures.hpp"

namespace veldari::longrun {

struct Checkpoint {
  RunIdentity identity;
  std::optional<Shard> shard;  // set in the part of a sharded run
  // Each image once, `file` relative to the folder with "/" separators, in the order the
  // journal first holds them (a later record of an image replaces the earlier one in place).
  std::vector<structures::VeldariImageDetections> records;
  // The run that wrote it ended (its end line is the journal's last).
  bool complete = false;
  // The time its run's segments took up to the last batch, in seconds (0 in a checkpoint
  // written before it was kept): a continued run's time counts it.
  double seconds = 0.0;
};

// Whether the file at `path` is still the one `record` was made from: the same size and
// modification time as its stamp. A record without a stamp (kept before stamps were) is taken
// as it is: there is nothing to compare.
bool same_image(const structures::VeldariImageDetections& record, const std::string& path);

}  // namespace veldari::longrun
