# Entry points; each installs what is missing first. `make` alone lists them.
.PHONY: help deps build test sim bench clean

help:
	@echo "make deps    install the Debian packages that building, testing and the simulation need"
	@echo "make build   install what is missing, build the programs in the catkin workspace .ws/ (the tests: make test)"
	@echo "make test    build and run every test (unit, node, mission); ends with \"N passed, N failed\""
	@echo "make sim     fly the whole mission in simulation, with (default in brackets):"
	@echo "               LAYOUT=13|14|23|24    occupied pillar positions [13]"
	@echo "               ANSWER=A_LEFT|A_RIGHT the recognizer's answer [A_LEFT]"
	@echo "               SPEED=<number >= 0>   simulated seconds per wall second, 0: as fast as possible [5]"
	@echo "               TIMEOUT=<number > 0>  simulated seconds before the mission counts as failed [300]"
	@echo "             (scripts/sim.sh --help: the same as a script, what it prints, its exit status)"
	@echo "make bench   build and run the benchmarks (the node benchmarks on a private ROS master)"
	@echo "make clean   remove the workspace .ws/"

deps:
	@scripts/deps.sh

build:
	@scripts/build.sh

test:
	@scripts/test.sh

# LAYOUT, ANSWER, SPEED and TIMEOUT reach the script from make's command line or the environment;
# it checks them and has the defaults.
sim:
	@scripts/sim.sh

bench:
	@scripts/bench.sh

clean:
	rm -rf .ws
