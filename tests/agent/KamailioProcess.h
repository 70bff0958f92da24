// Kamailio as the registrar and proxy of one test, on loopback: started from the test's configuration with the
// settings the test asks for, its bindings read through its control socket, stopped (and restarted) at will.
#pragma once

#include "tests/agent/SippProcess.h"
#include "tests/support/ChildProcess.h"

#include <string>

class CKamailio {
public:
    struct CSettings {
        unsigned pingInterval = 0;      // OPTIONS to every contact this often, in seconds; 0: none
        unsigned keepaliveTimeout = 0;  // a contact that answers no ping for this long is removed; 0: never
        unsigned minExpires = 0;        // shorter registrations get 423 with this Min-Expires
    };

    CKamailio();
    ~CKamailio();
    CKamailio(const CKamailio&) = delete;
    CKamailio& operator=(const CKamailio&) = delete;

    // Starts it on 127.0.0.1:port (UDP and TCP) and returns once it answers on its control socket.
    bool Start(unsigned short port, const CSettings& settings);
    void Stop();
    unsigned short Port() const { return m_port; }
    // The location table as kamcmd ul.dump prints it.
    std::string Locations() const;
    // Bindings whose contact address starts with this text ("sip:alice@127.0.0.1:40000").
    unsigned Bindings(const std::string& contact) const;
    std::string Log() const { return m_process.Tail(); }

private:
    CChildProcess m_process;
    std::string m_dir;
    unsigned short m_port = 0;
};

bool KamailioAvailable();
