# Entry points; each installs what is missing first.
.PHONY: deps build test sim bench clean

deps:
	@scripts/deps.sh

build:
	@scripts/build.sh

test:
	@scripts/test.sh

sim:
	@scripts/sim.sh

bench:
	@scripts/bench.sh

clean:
	rm -rf .ws
