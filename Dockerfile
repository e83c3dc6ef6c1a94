# orv-plate-batch in a container, installed from the Debian package this
# tree makes, run as a user of its own. Build from the project's root:
#   docker build -t orv-plate:0.3.3 .
# The first stage builds the package as scripts/package does; the image
# itself holds the package's files and their run-time libraries, no
# compiler, and runs as uid 10001 (Kubernetes: runAsNonRoot, and a
# read-only root file system with the token cache on a volume, see
# examples/orv-plate-batch-fleet.yaml).

FROM debian:12 AS package
WORKDIR /src
COPY scripts/install-deps scripts/install-deps
RUN scripts/install-deps package && rm -rf /var/lib/apt/lists/*
COPY . .
RUN rm -rf build && cmake --workflow --preset package

FROM debian:12-slim
COPY --from=package /src/build/packages/ /tmp/packages/
# The clients' package alone (the library's is for building programs);
# ca-certificates, which it only recommends, for TLS to the service and to
# PostgreSQL.
RUN apt-get update \
 && apt-get install -y --no-install-recommends ca-certificates /tmp/packages/orv-plate_*.deb \
 && rm -rf /var/lib/apt/lists/* /tmp/packages \
 && groupadd --system --gid 10001 orv \
 && useradd --system --uid 10001 --gid 10001 --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin orv
# Tokens are kept here between runs, in a directory the tool makes itself
# (its own, 0700); /var/cache/orv-plate is a volume in Kubernetes, where
# the root file system is read-only.
ENV ORV_TOKEN_CACHE=/var/cache/orv-plate/tokens
RUN install -d -o 10001 -g 10001 -m 0700 /var/cache/orv-plate
USER 10001:10001
ENTRYPOINT ["/usr/bin/orv-plate-batch"]
CMD ["--help"]
