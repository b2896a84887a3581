#!/bin/sh
# Stands in for the platform's regulator fault snapshot on the simulated
# board: prints the power-good and enable registers the board holds now.
echo "Rail trouble snapshot $(date -u +%Y-%m-%dT%H:%M:%SZ)"
show() { # LABEL BUS ADDR REG
    value=$(ubbsim-ctl reg get "$2" "$3" "$4" 2>/dev/null) || value=unreadable
    echo "$1 (bus $2 addr $3 reg $4): $value"
}
show "SMC FPGA power good" 4 0x25 0x03
show "SMC FPGA power good" 4 0x25 0x04
show "SMC FPGA rail enables" 4 0x25 0x09
show "Hot-swap power good" 14 0x27 0x04
show "OAM host power good" 3 0x56 0x60
show "OAM module power good" 3 0x56 0x61
show "OAM presence" 3 0x56 0x63
