// The command line: subcommands, their options and the parser.
#pragma once
