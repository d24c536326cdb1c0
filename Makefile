# make run   installs what is missing, builds and starts Verdok
# make test  installs what is missing, builds and runs every test
# make build builds build/verdok;  make test SANITIZE=1 runs the tests under ASan/UBSan
# make install [PREFIX=/usr/local] installs the program, its menu entry and icons
BUILD ?= build
PREFIX ?= /usr/local
ifeq ($(SANITIZE),1)
  BUILD := build-sanitize
  CMAKE_FLAGS += -DVERDOK_SANITIZE=ON
endif

.PHONY: all setup configure build run test install clean

all: build

setup:
	@scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD)

run: build
	$(BUILD)/verdok

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j 2

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf build build-sanitize
