# Entry points; each installs what is missing first.
.PHONY: deps build test sim bench clean

deps:
	@scripts/deps.sh

build:
	@scripts/build.sh

test:
	@scripts/test.sh

# make sim LAYOUT=13|14|23|24 ANSWER=A_LEFT|A_RIGHT SPEED=<simulated s per wall s; 0: as fast as possible>
LAYOUT ?= 13
ANSWER ?= A_LEFT
SPEED ?= 5
sim:
	@scripts/sim.sh $(LAYOUT) $(SPEED) $(ANSWER)

bench:
	@scripts/bench.sh

clean:
	rm -rf .ws
