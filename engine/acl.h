// The access-control file and the administrator test.
#pragma once

struct ClientEntry;

constexpr int ACCESS_READ = 1;
constexpr int ACCESS_WRITE = 2;

int loadAcl(int verbose);
int reloadAcl();
int checkAccess(const char *db, const ClientEntry *client);
void setAccess(int bits);
int hasAccess(int mask);
int isLocalRoot(const ClientEntry *client);
