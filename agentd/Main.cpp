/*
 * Hands the command line to AgentdMain and returns its result.
 */
#include "agentd/Commands.h"

int main(int argc, char** argv)
{
    return Agentd::AgentdMain(argc, argv);
}
