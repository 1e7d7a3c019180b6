// The host names of TCP peers, asked of one resolver process that veskd
// starts beside its loop: an accept costs a message, never a fork, and a
// resolver that blocks holds neither the loop nor, past the lookup bound,
// the peers behind it.
#pragma once

#include <netinet/in.h>

// How long a peer's reverse and forward name lookups may take; a peer whose
// name is not known by then is a peer without a name.
constexpr int HOST_LOOKUP_SECONDS = 5;

// Starts the resolver (start-up); false, with the cause on the error
// stream, when it cannot be (the first lookup tries again).
bool lookupStart();

// Asks for the name of peer, to come back with tag. -1 when no resolver can
// be had; the cause (the call and its error) is then on the error stream, at
// most once a second.
int lookupAsk(unsigned tag, const sockaddr_in &peer);

// The descriptor that answers arrive on, or -1.
int lookupSocket();

// Takes every answer that has arrived: take (tag, name) for each, the name
// null when the peer has none. A resolver that ended is replaced and asked
// again what it still owed.
void lookupTakeAnswers(void (*take)(unsigned tag, const char *name));

// The answer for tag is no longer wanted. When the resolver is busy with
// exactly that lookup (the caller gives up on it for time), the resolver is
// replaced, so the lookups behind it are not held too.
void lookupCancel(unsigned tag);

// Async-signal-safe: ends the resolver (the stops).
void lookupStop();
