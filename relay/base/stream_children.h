// The log tools of the streams in progress. A restart in place replaces the
// process image, and the new image cannot reap children of the old one: each
// tool left running would end as a zombie of the relay. So every stream starts
// its tool here, and the restart stops and reaps them all before it replaces
// the image.
//
// Thread-safe. Once stopStreamChildrenForRestart has begun, no stream starts
// or reaps a tool any more: those threads wait for the image to be replaced.
#pragma once

#include "platform/child_process.h"

namespace mosslark::relay {

// Starts a stream's tool and records it.
Result<ChildProcess> startStreamChild(const ChildProcess::Options& options);

// Sends the tool SIGTERM and waits for it, then forgets it; its wait status
// (the tool's own exit status when it had ended by itself).
int stopStreamChild(ChildProcess& child);

// Sends every recorded tool SIGTERM and reaps it (SIGKILL for one that is
// still there after two seconds). Returns with the relay's children gone; the
// caller replaces the process image next.
void stopStreamChildrenForRestart();

}  // namespace mosslark::relay
