# Entry points: `make demo` and `make test`. Both install what they need first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup configure build test demo clean

all: build

setup:
	scripts/setup

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Skipped cases pass in ctest's count: their reasons are printed after it.
test: build
	cd $(BUILD) && status=0 && { ctest --output-on-failure -j $(JOBS) --timeout 600 || status=$$?; } && \
	  awk '/^[0-9]+\/[0-9]+ Test: / { name = $$3 } \
	       /: Skipped$$/ { getline reason; print "skipped in " name ": " reason } \
	       / \.\.\. skipped / { print "skipped in " name ": " $$0 }' Testing/Temporary/LastTest.log && \
	  exit $$status

demo: build
	scripts/demo $(BUILD)

clean:
	rm -rf $(BUILD)
