#pragma once
// How a connection learns that its peer or its path is gone when nothing says
// so: a laptop slept or changed networks, a VPN reconnected, a load
// balancer's host vanished, and no FIN or reset ever comes. Every socket of
// the control plane and of the uploads gets the same settings, before it
// connects:
//
// - A bound on silence (TCP_USER_TIMEOUT): data sent that stays
//   unacknowledged, or keep-alive probes that stay unanswered, for
//   k_silence_limit fail the connection with ETIMEDOUT ("Connection timed
//   out"), and every call on it.
// - TCP keep-alive: a connection that has received nothing for
//   k_keepalive_idle while it waits (for a reply, say) sends a probe every
//   k_keepalive_interval. The peer's kernel answers each one, however long
//   the server itself takes to answer, so a slow server is waited for; a
//   vanished one is given up k_silence_limit after it was last heard from.
//   The probes are TCP's own: no byte of the stream, no HTTP/2 frame, nothing
//   a server's ping policy sees.
//
// Frequent probes cost a few bytes a second on a waiting connection; they
// also keep a NAT's or firewall's record of the flow fresh during a long
// wait, and on a lossy link a connection is given up only once every probe
// of a whole k_silence_limit went unanswered.

#include <chrono>

namespace orbo::net {

inline constexpr std::chrono::seconds k_silence_limit{75};
inline constexpr std::chrono::seconds k_keepalive_idle{15};
inline constexpr std::chrono::seconds k_keepalive_interval{5};

// Sets the bound and keep-alive on `fd`. A socket that is not TCP (a Unix
// one) refuses the options and is left as it is.
void watch_for_silence(int fd);

}  // namespace orbo::net
