// implemented with the signing layer
