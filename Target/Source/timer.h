#ifndef KVR_TIMER_H
#define KVR_TIMER_H

void TimerInit(void);
void TimerReset(void);
void TimerUpdate(void);
kvr_int32u TimerGet(void);

#endif
