#ifndef KVR_MAIN_H
#define KVR_MAIN_H
#endif
