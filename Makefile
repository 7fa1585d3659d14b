# Set-up commands; each installs what is missing first.
.PHONY: all deps build run test bench clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	@bash scripts/build.sh release

run: build
	@bash scripts/run.sh

test: deps
	@bash scripts/test.sh

bench: deps
	@bash scripts/bench.sh

clean:
	rm -rf build
