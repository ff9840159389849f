// The command line of revname.
#ifndef REVNAME_REVNAME_ENTRY_H_
#define REVNAME_REVNAME_ENTRY_H_

// Runs revname on its command line and answers the exit code: 0 or 1 from
// single-address mode (name found, address echoed), the code of
// address-file mode, -1 with no argument, -188 when sockets do not start.
int run_revname(int argc, char** argv);

#endif  // REVNAME_REVNAME_ENTRY_H_
