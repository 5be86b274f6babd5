// The relay's start-up check of the journal its log tool reads. The tool's
// standard error goes to the null device, so a relay whose user cannot read
// the system journal would stream silence without a word: the relay says so
// when it starts listening, in its log and on its standard error.
#pragma once

namespace mosslark::relay {

// Logs a warning when this user cannot read the system journal (no journal
// files, or only its own entries readable). Runs on the main thread.
void warnWhenJournalUnreadable();

}  // namespace mosslark::relay
