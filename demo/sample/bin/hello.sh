#!/bin/sh
echo "hello from a self-extracted script"
