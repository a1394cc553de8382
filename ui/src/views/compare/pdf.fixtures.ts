// Small PDFs written by the tests: text pages in a non-embedded Latin font
// (Helvetica) or a non-embedded Chinese font (STSong-Light with a predefined
// character map), plus the odd parts the bad-input cases need.

export type FixturePage = {
  lines?: string[];
  cjk?: boolean;
  // An image of this size in pixels, 1 bit per pixel, all black, filling the page.
  image?: { width: number; height: number; data: Uint8Array };
};

export type FixtureOptions = {
  pages: FixturePage[];
  // Document-level JavaScript run when the document opens, in a reader that runs scripts.
  script?: string;
  // Marks the file as encrypted with a password the test does not know.
  encrypted?: boolean;
};

const enc = new TextEncoder();

function pdfString(s: string): string {
  return '(' + s.replace(/[\\()]/g, (c) => '\\' + c) + ')';
}

function ucs2Hex(s: string): string {
  let out = '';
  for (const ch of s) out += (ch.codePointAt(0) ?? 0).toString(16).padStart(4, '0').toUpperCase();
  return '<' + out + '>';
}

export function makePdf(opts: FixtureOptions): Uint8Array {
  const objects: (string | Uint8Array)[][] = [];
  const add = (...parts: (string | Uint8Array)[]) => {
    objects.push(parts);
    return objects.length;
  };
  const stream = (dict: string, body: string | Uint8Array) => {
    const len = typeof body === 'string' ? enc.encode(body).length : body.length;
    return add(`<< ${dict} /Length ${len} >>\nstream\n`, body, '\nendstream');
  };

  const catalog = add('');
  const pagesObj = add('');
  const latin = add('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>');
  const descriptor = add(
    '<< /Type /FontDescriptor /FontName /STSong-Light /Flags 6 /FontBBox [0 -200 1000 900] /ItalicAngle 0 /Ascent 880 /Descent -120 /CapHeight 880 /StemV 93 >>',
  );
  const cid = add(
    `<< /Type /Font /Subtype /CIDFontType0 /BaseFont /STSong-Light /CIDSystemInfo << /Registry (Adobe) /Ordering (GB1) /Supplement 2 >> /FontDescriptor ${descriptor} 0 R /DW 1000 >>`,
  );
  const cjk = add(`<< /Type /Font /Subtype /Type0 /BaseFont /STSong-Light /Encoding /UniGB-UCS2-H /DescendantFonts [${cid} 0 R] >>`);

  const kids: number[] = [];
  for (const page of opts.pages) {
    let content = '';
    let xobjects = '';
    if (page.image) {
      const img = stream(
        `/Type /XObject /Subtype /Image /Width ${page.image.width} /Height ${page.image.height} /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /FlateDecode`,
        page.image.data,
      );
      xobjects = `/XObject << /Im1 ${img} 0 R >>`;
      content += 'q 612 0 0 792 0 0 cm /Im1 Do Q\n';
    }
    (page.lines ?? []).forEach((line, i) => {
      const [font, shown] = page.cjk ? ['/F2 14 Tf', ucs2Hex(line)] : ['/F1 12 Tf', pdfString(line)];
      content += `BT ${font} 72 ${720 - i * 20} Td ${shown} Tj ET\n`;
    });
    const contents = stream('', content);
    kids.push(
      add(
        `<< /Type /Page /Parent ${pagesObj} 0 R /MediaBox [0 0 612 792] /Contents ${contents} 0 R /Resources << /Font << /F1 ${latin} 0 R /F2 ${cjk} 0 R >> ${xobjects} >> >>`,
      ),
    );
  }
  let catalogExtra = '';
  if (opts.script) {
    const action = add(`<< /S /JavaScript /JS ${pdfString(opts.script)} >>`);
    catalogExtra = ` /OpenAction ${action} 0 R /Names << /JavaScript << /Names [(open) ${action} 0 R] >> >>`;
  }
  objects[catalog - 1] = [`<< /Type /Catalog /Pages ${pagesObj} 0 R${catalogExtra} >>`];
  objects[pagesObj - 1] = [`<< /Type /Pages /Kids [${kids.map((k) => `${k} 0 R`).join(' ')}] /Count ${kids.length} >>`];
  let trailerExtra = '';
  if (opts.encrypted) {
    const hex = (seed: number) => '<' + Array.from({ length: 32 }, (_, i) => ((i * 37 + seed) & 255).toString(16).padStart(2, '0')).join('') + '>';
    const e = add(`<< /Filter /Standard /V 1 /R 2 /O ${hex(11)} /U ${hex(5)} /P -44 >>`);
    trailerExtra = ` /Encrypt ${e} 0 R /ID [<00112233445566778899AABBCCDDEEFF> <00112233445566778899AABBCCDDEEFF>]`;
  }

  const chunks: Uint8Array[] = [];
  let size = 0;
  const put = (p: string | Uint8Array) => {
    const b = typeof p === 'string' ? enc.encode(p) : p;
    chunks.push(b);
    size += b.length;
  };
  put('%PDF-1.7\n%\xe2\xe3\xcf\xd3\n');
  const offsets: number[] = [];
  objects.forEach((parts, i) => {
    offsets.push(size);
    put(`${i + 1} 0 obj\n`);
    parts.forEach(put);
    put('\nendobj\n');
  });
  const xref = size;
  put(`xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`);
  for (const o of offsets) put(`${String(o).padStart(10, '0')} 00000 n \n`);
  put(`trailer\n<< /Size ${objects.length + 1} /Root ${catalog} 0 R${trailerExtra} >>\nstartxref\n${xref}\n%%EOF\n`);
  const out = new Uint8Array(size);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}
