#!/usr/bin/env bash
# Installs Debian's tesseract and its English data, which the OCR comparison
# benchmark measures our reader against. Only for that benchmark: neither the
# program nor the tests use them. Run as root (or through sudo).
set -euo pipefail
if ! dpkg -s tesseract-ocr tesseract-ocr-eng >/dev/null 2>&1; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends tesseract-ocr tesseract-ocr-eng
fi
ls /usr/lib/x86_64-linux-gnu/libtesseract.so.5 >/dev/null
tesseract --version | head -n 1
