/* Identifiers shared by the probe program and its resource script. */
#ifndef PROBE_H
#define PROBE_H

#define ID_PROBE 10
#define CMD_CLOSE 20
#define IDS_TITLE 1

#ifndef RC_INVOKED
int probe_check(const char *icon_file);
#endif

#endif
