// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#ifndef KVR_TIMER_H
#define KVR_TIMER_H

void TimerInit(void);
void TimerReset(void);
void TimerUpdate(void);
kvr_int32u TimerGet(void);

// Milliseconds from start to now. The unsigned difference stays right when the count wraps between
// the two (every 49.7 days), where a comparison of now against start + limit does not: every
// deadline compares this against its limit.
inline kvr_int32u TimerElapsed(kvr_int32u start, kvr_int32u now) { return now - start; }

#endif
