#ifndef KVR_APP_H
#define KVR_APP_H

void AppInit(void);
void AppTask(void);

#endif
